#pragma once
// FileManager: the launcher's only door to the file system. The members that call the operating
// system live in support/platform/posix and support/platform/windows.
//
// Every operation reports failure through its result (false, an empty handle or -1); none throws
// and none logs. The one exception is the refusal box of CreateDirectories for paths that begin
// with "..". The object has no state; one instance lives for the whole process.
//
// Windows semantics kept on purpose: a file with none of its write bits set (on Windows: the
// read-only attribute) counts as read-only and is refused by RemoveFile (without the clear flag)
// and by OpenForWrite, also for root; RenameFile and CopyFileTo never overwrite an existing
// destination.

#include "support/platform/NativeFile.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

class FileManager {
public:
    // One directory entry at a time; return false to stop the walk.
    class DirectoryVisitor {
    public:
        virtual ~DirectoryVisitor() = default;
        virtual bool Visit(const std::string& name, bool isDirectory) = 0;
    };

    // An open file that owns its handle. writeSome is the single place where bytes leave the
    // process, so that the piece size of WriteAll can be observed.
    class OpenFile {
    public:
        explicit OpenFile(NativeFile file) : m_file(std::move(file)) {}
        virtual ~OpenFile() = default;
        OpenFile(const OpenFile&) = delete;
        OpenFile& operator=(const OpenFile&) = delete;

        NativeFile& file() { return m_file; }
        // Writes at most size bytes; returns the count written or -1.
        virtual int64_t writeSome(const char* data, size_t size);

    private:
        NativeFile m_file;
    };
    using FileHandle = std::unique_ptr<OpenFile>;

    static constexpr size_t kWritePiece = 1048576; // 1 MiB per write call

    static FileManager& GetInstance();

    // Creates one directory level; every failure, "already exists" included, is ignored.
    void CreateDir(const boost::filesystem::path& path);
    // Creates the path and every missing parent; true when it now is a directory. A path whose
    // first level is ".." is refused with the box "目前不支持该操作".
    bool CreateDirectories(boost::filesystem::path path);
    bool IsFile(const boost::filesystem::path& path);
    bool IsDirectory(const boost::filesystem::path& path);
    // True for a regular file only: not a directory, FIFO, device or socket (links followed).
    // Only such a file may be read for its digest: the others would block or never end.
    bool IsRegularFile(const boost::filesystem::path& path);
    bool RemoveFile(const boost::filesystem::path& path, bool clearReadOnly);
    bool CopyFileTo(const boost::filesystem::path& destination, const boost::filesystem::path& source);
    bool RenameFile(const boost::filesystem::path& source, const boost::filesystem::path& destination);
    // Moves source onto destination in one step, replacing a file there: a reader sees the old
    // file or the new one, never neither (rename; MoveFileExW with MOVEFILE_REPLACE_EXISTING).
    bool RenameOver(const boost::filesystem::path& source, const boost::filesystem::path& destination);
    // Deletes a directory with everything below it. A link or junction inside is removed itself,
    // never followed: what it points to stays untouched. True when nothing is left at path.
    bool RemoveTree(const boost::filesystem::path& path);
    // Makes the entries of directory (names created, renamed or removed in it) durable. Where the
    // system cannot sync a directory this is a no-op that succeeds.
    bool SyncDirectory(const boost::filesystem::path& directory);
    // Makes every write to the file system that holds path durable: content, names and sizes of
    // every file on it, at the cost of one call however many files were written. False when
    // path cannot be opened or the system reports a write error.
    bool SyncFileSystem(const boost::filesystem::path& path);
    // Without append the file is created empty; with it, opened or created and positioned at its
    // end. Mode 0644; on Windows no sharing and normal attributes. Empty when the open fails,
    // when the path is a symbolic link, or when it is not a regular file.
    FileHandle OpenForWrite(const boost::filesystem::path& path, bool append);
    // Who may open a file that CreateNewFile makes.
    enum class Access { Everyone, OwnerOnly };
    // Creates a file where nothing was, never replacing or following anything at path. OwnerOnly
    // (private keys): mode 0600; on Windows a protected DACL granting the current user alone,
    // nothing inherited from the folder, with that user as owner. Everyone: mode 0644; on
    // Windows the folder's inherited rights. Empty when the create fails (LastErrorText says why).
    FileHandle CreateNewFile(const boost::filesystem::path& path, Access access);
    int64_t TellPosition(OpenFile& file);
    // Writes count bytes in pieces of at most kWritePiece; false on a failed or short write.
    bool WriteAll(OpenFile& file, const void* buffer, int64_t count);
    void CloseFile(FileHandle& file);
    // Everything written to file is on the disk when this returns true.
    bool SyncFile(OpenFile& file);
    // Hands every entry of directory that matches the shell pattern to the visitor ("." and ".."
    // skipped). A directory that cannot be read visits nothing.
    void WalkDirectory(const boost::filesystem::path& directory, const std::string& pattern,
                       DirectoryVisitor& visitor);

    // Whether the file at path counts as read-only (exists, and none of its write bits is set).
    static bool IsReadOnly(const boost::filesystem::path& path);
    // The whole content of a small regular file (keys, signatures, state): false when it is
    // missing, not a regular file, larger than limit, or cannot be read.
    static bool ReadSmallFile(const boost::filesystem::path& path, std::uintmax_t limit, std::string& bytes);
    // Replaces the small file at path (a state or a record) with bytes: written to path + ".tmp",
    // synced, then moved over in one step, so a cut leaves the old file or the new one, never
    // half of one. False when it could not; the temporary file is then removed.
    static bool ReplaceSmallFile(const boost::filesystem::path& path, const std::string& bytes);

private:
    FileManager() = default;
    // Makes one directory level; true when it was made or already exists.
    static bool MakeDirectory(const boost::filesystem::path& path);
};
