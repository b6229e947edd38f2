// The Windows half of the platform layer, on a real (Wine) Windows: files opened with the share
// modes and attributes the launcher relies on, the machine-wide mutex, GBK names, the digest
// cache's file status, tree deletion that never follows a link, and the launcher's replacement
// through the system's cmd.exe.

#include "support/Confinement.hpp"
#include "support/FileManager.hpp"
#include "support/Process.hpp"
#include "support/SingleInstance.hpp"
#include "support/Text.hpp"
#include "support/platform/FileStatus.hpp"
#include "support/platform/NativeFile.hpp"
#include "tests/common/DirectoryLink.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// ConvertSidToStringSidW allocates its text with LocalAlloc, so the text is copied before
// LocalFree; on failure the empty string matches none of the SIDs the tests expect.
std::wstring SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        return std::wstring();
    }
    std::wstring copy = text;
    ::LocalFree(text);
    return copy;
}

class WindowsPlatformTest : public TestDir {
protected:
    // Every test uses the one shared FileManager instance.
    FileManager& m_files = FileManager::GetInstance();
};

// Polls condition until it holds or limit has passed: for what another process does.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    // The deadline is fixed once on the steady clock, so wall-clock changes do not move it.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline is, so it runs at least once even with a zero
    // limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // Polls every 50 ms, so a 60-second limit allows about 1200 tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST_F(WindowsPlatformTest, TheMutexRefusesASecondHolder)
{
    // The "Global\\" prefix makes the mutex machine-wide; the process id keeps two test runs at
    // once from taking each other's name.
    const std::string name = "Global\\ZELTLauncher-test-" + std::to_string(::GetCurrentProcessId());
    SingleInstance first(name);
    ASSERT_EQ(SingleInstance::State::Acquired, first.state());
    // Even a second holder in the same process is refused, so the refusal depends on the name
    // alone.
    SingleInstance second(name);
    EXPECT_EQ(SingleInstance::State::AlreadyTaken, second.state());
}

TEST_F(WindowsPlatformTest, AFileOpenForWritingIsSharedWithNoOne)
{
    FileManager::FileHandle writing = m_files.OpenForWrite("probe.txt", false);
    ASSERT_TRUE(writing);
    // While the writer holds the file, neither a reader nor a second writer can open it.
    EXPECT_FALSE(NativeFile::OpenForReading("probe.txt").isOpen());
    EXPECT_FALSE(m_files.OpenForWrite("probe.txt", true));
    m_files.CloseFile(writing);
    EXPECT_TRUE(NativeFile::OpenForReading("probe.txt").isOpen());
    // The writer asks for the file alone: not while anyone else has it open either.
    NativeFile reading = NativeFile::OpenForReading("probe.txt");
    EXPECT_FALSE(m_files.OpenForWrite("probe.txt", true));
}

TEST_F(WindowsPlatformTest, AttributesThatWouldBlockAReplacementAreCleared)
{
    // removedWithoutClear tells whether RemoveFile with false succeeds on a file with these
    // attributes; only read-only blocks it in this table.
    struct Case {
        DWORD attributes;
        bool removedWithoutClear;
    };
    for (const Case& c : {Case{FILE_ATTRIBUTE_READONLY, false}, Case{FILE_ATTRIBUTE_HIDDEN, true},
                          Case{FILE_ATTRIBUTE_SYSTEM, true}}) {
        SCOPED_TRACE(c.attributes);
        WriteFile("target.dat", "old");
        ASSERT_TRUE(::SetFileAttributesW(L"target.dat", c.attributes));
        EXPECT_EQ(c.removedWithoutClear, m_files.RemoveFile("target.dat", false));
        if (!c.removedWithoutClear) {
            EXPECT_TRUE(m_files.RemoveFile("target.dat", true));
        }
        EXPECT_FALSE(fs::exists("target.dat"));

        // A download lands on such a file: written over (not read-only), or moved over.
        WriteFile("target.dat", "old");
        ASSERT_TRUE(::SetFileAttributesW(L"target.dat", c.attributes));
        FileManager::FileHandle file = m_files.OpenForWrite("target.dat", false);
        // Opening for writing fails only on the read-only file: hidden and system files are
        // written over in place.
        EXPECT_EQ(c.attributes != FILE_ATTRIBUTE_READONLY, static_cast<bool>(file));
        m_files.CloseFile(file);
        WriteFile("target.dat.tmp", "new");
        // A rename over the read-only file is not tried; only hidden and system targets are
        // replaced by RenameOver.
        if (c.attributes != FILE_ATTRIBUTE_READONLY) {
            EXPECT_TRUE(m_files.RenameOver("target.dat.tmp", "target.dat"));
            EXPECT_EQ("new", ReadFile("target.dat"));
        }
        (void)::SetFileAttributesW(L"target.dat", FILE_ATTRIBUTE_NORMAL);
        (void)m_files.RemoveFile("target.dat", true);
        (void)m_files.RemoveFile("target.dat.tmp", true);
    }
}

TEST_F(WindowsPlatformTest, RenameAndCopyNeverOverwriteButRenameOverDoes)
{
    WriteFile("a", "A");
    WriteFile("b", "B");
    // Both calls fail because "b" already exists, and "b" keeps its contents.
    EXPECT_FALSE(m_files.RenameFile("a", "b"));
    EXPECT_FALSE(m_files.CopyFileTo("b", "a"));
    EXPECT_EQ("B", ReadFile("b"));
    // RenameOver replaces the existing target and leaves no source behind.
    EXPECT_TRUE(m_files.RenameOver("a", "b"));
    EXPECT_EQ("A", ReadFile("b"));
    EXPECT_FALSE(fs::exists("a"));
}

// Wine keeps no DACL of its own: it shows one made from the file's Linux mode.
bool UnderWine()
{
    // Wine's ntdll exports wine_get_version; Windows' ntdll has no such export, so GetProcAddress
    // returns null there.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The SID of the user this process runs as, as text ("S-1-5-21-...").
std::wstring CurrentUser()
{
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The first GetTokenInformation call, with no buffer, only reports the size needed in size.
    std::vector<BYTE> user(size);
    EXPECT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
    ::CloseHandle(token);
    // The Sid in TOKEN_USER points into the same buffer, so it is turned into text while user
    // still exists.
    return SidText(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

TEST_F(WindowsPlatformTest, APrivateFileIsItsCreatorsAloneAndNothingIsCreatedOverAnother)
{
    const std::wstring user = CurrentUser();
    // S-1-5-18 is the well-known LocalSystem account.
    const std::wstring system = L"S-1-5-18";
    struct Case {
        FileManager::Access access;
        const wchar_t* name;
    };
    // The private key must be readable by its creator alone; the public key gets the folder's
    // usual rights.
    for (const Case& c : {Case{FileManager::Access::OwnerOnly, L"release-key"},
                          Case{FileManager::Access::Everyone, L"release-key.pub"}}) {
        const bool ownerOnly = c.access == FileManager::Access::OwnerOnly;
        SCOPED_TRACE(ownerOnly ? "owner only" : "everyone");
        const fs::path path(c.name);
        FileManager::FileHandle file = m_files.CreateNewFile(path, c.access);
        ASSERT_TRUE(file);
        EXPECT_TRUE(m_files.WriteAll(*file, "key", 3));
        EXPECT_TRUE(m_files.SyncFile(*file));
        m_files.CloseFile(file);
        EXPECT_EQ("key", ReadFile(path));
        // CreateNewFile refuses a path that exists, and the contents written before stay as they
        // were.
        EXPECT_FALSE(m_files.CreateNewFile(path, c.access));
        EXPECT_EQ("key", ReadFile(path));

        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // Owner and DACL point into the descriptor this call allocates, which is freed with
        // LocalFree once the owner is read as text.
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  ::GetNamedSecurityInfoW(c.name, SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                          nullptr, &dacl, nullptr, &descriptor));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
        // A null DACL would grant everyone full access, so one must be present.
        ASSERT_NE(nullptr, dacl);
        ACL_SIZE_INFORMATION acl{};
        ASSERT_TRUE(::GetAclInformation(dacl, &acl, sizeof(acl), AclSizeInformation));
        // Who is let in, and with what rights (deny entries would only take rights away).
        std::map<std::wstring, DWORD> allowed;
        for (DWORD i = 0; i < acl.AceCount; ++i) {
            void* ace = nullptr;
            ASSERT_TRUE(::GetAce(dacl, i, &ace));
            const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            // Only allow entries that apply to the file itself count; inherit-only entries apply
            // to children alone, and several entries for one SID have their rights ORed together.
            if (entry->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                (entry->Header.AceFlags & INHERIT_ONLY_ACE) == 0) {
                // SidStart is the first DWORD of the SID held inside the entry, so its address is
                // the SID.
                allowed[SidText(const_cast<DWORD*>(&entry->SidStart))] |= entry->Mask;
            }
        }
        // The owner text is taken before LocalFree, because owner points into the descriptor.
        const std::wstring ownerText = SidText(owner);
        ::LocalFree(descriptor);
        if (ownerOnly) {
            EXPECT_EQ(user, ownerText);
            // The creator must hold every right in FILE_ALL_ACCESS, not just enough to read.
            EXPECT_EQ(static_cast<DWORD>(FILE_ALL_ACCESS), allowed[user] & FILE_ALL_ACCESS);
            allowed.erase(user);
            if (UnderWine()) {
                // Wine shows the mode (here rwxr-x---) with the system beside the user.
                allowed.erase(system);
            } else {
                // Nothing of the folder's inherited entries (Users, Administrators, SYSTEM...).
                EXPECT_NE(0, control & SE_DACL_PROTECTED);
                // On Windows the user's entry is the only one in the DACL.
                EXPECT_EQ(1u, acl.AceCount);
            }
            // Anyone left in the map after the user, and under Wine the system too, is removed,
            // could open the private file.
            EXPECT_TRUE(allowed.empty()) << "someone else may open it: " << allowed.size() << " other SID(s)";
        } else {
            // The folder's rights, whatever they are, as for any other file: others read it.
            EXPECT_EQ(0, control & SE_DACL_PROTECTED);
            allowed.erase(user);
            allowed.erase(system);
            // At least one SID besides the user and the system must be let in, so others can read
            // the public key.
            EXPECT_FALSE(allowed.empty());
        }
    }
}

TEST_F(WindowsPlatformTest, GbkNamesLandOnTheirWideNames)
{
    // The backslash in the narrow name separates directories, as the generic path checked below
    // shows.
    const fs::path dir = PathFromNarrow(Gbk("更新\\存档"));
    ASSERT_TRUE(m_files.CreateDirectories(dir));
    FileManager::FileHandle file = m_files.OpenForWrite(dir / PathFromNarrow(Gbk("角色.dat")), false);
    ASSERT_TRUE(file);
    ASSERT_TRUE(m_files.WriteAll(*file, "x", 1));
    m_files.CloseFile(file);
    // The wide API finds the file under its Unicode name, whatever the process code page.
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(L"更新\\存档\\角色.dat"));

    struct Visitor : FileManager::DirectoryVisitor {
        std::string seen;
        bool Visit(const std::string& name, bool) override
        {
            seen += name;
            return true;
        }
    } visitor;
    // Only one file matches "*.dat", so seen ends up holding that one name in UTF-8.
    m_files.WalkDirectory(dir, "*.dat", visitor);
    EXPECT_EQ(Gbk("角色.dat"), Utf8ToNarrow(visitor.seen));
    // generic_path gives forward slashes, so the narrow text ends up with "/" between its parts.
    EXPECT_EQ(Gbk("更新/存档/角色.dat"),
              NarrowFromPath((dir / PathFromNarrow(Gbk("角色.dat"))).generic_path()));

    // Bytes that are not GBK name no file; characters GBK lacks become one "?" each.
    EXPECT_THROW(PathFromNarrow("\x81\x20"), boost::system::system_error);
    // A three-byte and a four-byte UTF-8 character each become a single "?", not one per byte.
    EXPECT_EQ("a?b?", Utf8ToNarrow("a\xED\x95\x9C"
                                   "b\xF0\x9F\x98\x80"));
    EXPECT_EQ(Gbk("€"), "\x80");
}

TEST_F(WindowsPlatformTest, FileStatusChangesWithTheFile)
{
    WriteFile("f.bin", "one");
    FileStatus before;
    ASSERT_TRUE(ReadFileStatus("f.bin", before));
    // "one" is 3 bytes long.
    EXPECT_EQ(3u, before.size);
    EXPECT_NE(0u, before.inode);
    FileStatus again;
    ASSERT_TRUE(ReadFileStatus("f.bin", again));
    // Reading twice with nothing changed gives equal statuses.
    EXPECT_EQ(before, again);
    WriteFile("f.bin", "other");
    FileStatus after;
    ASSERT_TRUE(ReadFileStatus("f.bin", after));
    // The size at least goes from 3 to 5, so the statuses differ.
    EXPECT_NE(before, after);
    EXPECT_FALSE(ReadFileStatus(".", after)) << "a directory has no file status";
    const std::int64_t now = NowNs();
    EXPECT_LE(before.changedNs, now);
    // The change time is in nanoseconds since the epoch and lies within the last hour: 3600 × 10^9
    // = 3.6 × 10^12 ns, well within an int64.
    EXPECT_GT(before.changedNs, now - std::int64_t(3600) * 1'000'000'000);
}

// The status is read three ways (by path, by an open file, by an open file and the path it was
// opened at, whose volume is then remembered per directory); all must give the values that
// GetFileInformationByHandle gives, which digest caches written by earlier versions hold.
TEST_F(WindowsPlatformTest, FileStatusIsTheSameWhicheverWayItIsRead)
{
    // The names sit in three different directories, one of them nested, so the per-directory
    // volume memory is filled for each.
    for (const char* name : {"f.bin", "sub/g.bin", "sub/h.bin", "other/deeper/i.bin"}) {
        SCOPED_TRACE(name);
        WriteFile(name, name);
        const fs::path path(name);
        NativeFile file = NativeFile::OpenForReading(path);
        ASSERT_TRUE(file.isOpen());
        BY_HANDLE_FILE_INFORMATION info;
        ASSERT_TRUE(::GetFileInformationByHandle(file.get(), &info));

        FileStatus byPath;
        FileStatus byFile;
        FileStatus byFileAndPath;
        FileStatus again;
        ASSERT_TRUE(ReadFileStatus(path, byPath));
        ASSERT_TRUE(ReadFileStatus(file, byFile));
        ASSERT_TRUE(ReadFileStatus(file, path, byFileAndPath));
        // This second read finds the directory's volume already remembered and takes that path.
        ASSERT_TRUE(ReadFileStatus(file, path, again)); // the directory's volume now remembered
        for (const FileStatus* status : {&byPath, &byFile, &byFileAndPath, &again}) {
            EXPECT_EQ(info.dwVolumeSerialNumber, status->device);
            // The 64-bit index is the high word shifted up by 32, ORed with the low word.
            EXPECT_EQ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                      status->inode);
            // Each file holds its own name as its contents, so its size is strlen(name), e.g. 9
            // for "sub/g.bin".
            EXPECT_EQ(std::strlen(name), status->size);
            EXPECT_EQ(byPath, *status);
            // trusted is compared on its own as well as through the equality check above.
            EXPECT_EQ(byPath.trusted, status->trusted);
        }
    }
}

TEST_F(WindowsPlatformTest, TreeDeletionRemovesALinkInsideNeverItsTarget)
{
    WriteFile("outside/sentinel.txt", "keep");
    WriteFile("game/old/deep/file.txt", "x");
    // A read-only file deep in the tree must not stop the tree's removal.
    ASSERT_TRUE(::SetFileAttributesW(L"game\\old\\deep\\file.txt", FILE_ATTRIBUTE_READONLY));
    // The link may fail to appear; the deletion runs anyway, and the skip is only reported once
    // the checks have run.
    const bool junction = MakeDirectoryLink("game/old/link", "outside");
    EXPECT_TRUE(m_files.RemoveTree("game/old"));
    EXPECT_FALSE(fs::exists("game/old"));
    // The sentinel, reachable through the link, survives the removal.
    EXPECT_EQ("keep", ReadFile("outside/sentinel.txt"));
    if (!junction) {
        GTEST_SKIP() << "this Windows (Wine) cannot make a junction; the deletion ran without one";
    }
}

TEST_F(WindowsPlatformTest, ALinkOnTheWayIsNotFollowed)
{
    WriteFile("outside/sentinel.txt", "keep");
    fs::create_directories("game");
    if (!MakeDirectoryLink("game/data", "outside")) {
        GTEST_SKIP() << "this Windows (Wine) cannot make a junction";
    }
    // A path through the link is refused, while a path through "other", which does not exist, is
    // accepted.
    EXPECT_FALSE(ResolvesBeneath("game", "data/sentinel.txt", false));
    EXPECT_TRUE(ResolvesBeneath("game", "other/file.txt", false));
}

TEST_F(WindowsPlatformTest, TheProgramKnowsWhereItIsAndWhetherWindowsIs64Bit)
{
    const fs::path self = RunningProgramPath();
    EXPECT_TRUE(self.is_absolute());
    EXPECT_EQ(".exe", self.extension().string());
    EXPECT_TRUE(fs::is_regular_file(self));
#ifdef _WIN64
    EXPECT_TRUE(SystemIs64Bit()) << "a 64-bit program runs on 64-bit Windows only";
#else
    // A 32-bit program sees the machine's own processor only through GetNativeSystemInfo: the
    // platform directory must say "x64" exactly when that is a 64-bit one.
    SYSTEM_INFO native{};
    ::GetNativeSystemInfo(&native);
    // These three architectures count as 64-bit; any other, such as x86, does not.
    const bool machineIs64Bit = native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                                native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ||
                                native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
    EXPECT_EQ(machineIs64Bit, SystemIs64Bit()) << native.wProcessorArchitecture;
#endif
}

// The test helper that stands in for a started program (tests/windows/helper).
fs::path NoteWriter()
{
    // The helper program sits in the same directory as the test program.
    return RunningProgramPath().parent_path() / "test_note_writer.exe";
}

TEST_F(WindowsPlatformTest, AStartedProgramGetsItsParameterTextWholeAndItsDirectory)
{
    ASSERT_TRUE(fs::exists(NoteWriter())) << NoteWriter();
    fs::create_directories("work dir");
    // The spaces and quotes must reach the helper as one unchanged parameter, not split or
    // unquoted.
    const std::string argument = "bin/game client.exe -x \"y\"";
    const StartedProcess started = StartDetachedProcess(NoteWriter(), {argument}, "work dir");
    ASSERT_TRUE(started) << started.error;
    // The helper writes note.txt into its working directory, which shows that "work dir" was
    // applied.
    ASSERT_TRUE(WaitUntil([] { return fs::exists("work dir/note.txt"); }, std::chrono::seconds(60)));
    // find returning 0 means the note begins with the argument, followed by a newline.
    EXPECT_EQ(0u, ReadFile("work dir/note.txt").find(argument + "\n"));

    // A program that cannot be started gives a false result with a nonzero error code.
    const StartedProcess missing = StartDetachedProcess("absent.exe", {}, fs::path());
    EXPECT_FALSE(missing);
    EXPECT_NE(0, missing.error);
}

TEST_F(WindowsPlatformTest, TheReplacementCommandIsTheSystemsShellWithTheDirectoryAsAValue)
{
    const std::wstring text = ReplacementCommandText("Launcher.exe", "Verudizi.exe");
    // The text begins with " /c", and the directory appears only as a reference to the variable,
    // so its characters are never read as command syntax.
    EXPECT_EQ(0u, text.find(L" /c if exist \"%VERUDIZI_LAUNCHER_DIR%\\Launcher.exe.tmp\" "))
        << fs::path(text).string();
    // The new launcher is first moved over the name that will be started.
    EXPECT_NE(std::wstring::npos, text.find(L"move /y \"%VERUDIZI_LAUNCHER_DIR%\\Launcher.exe.tmp\" "
                                            L"\"%VERUDIZI_LAUNCHER_DIR%\\Verudizi.exe\""));
    // Then it is copied back over Launcher.exe, so both names end up holding the new program.
    EXPECT_NE(std::wstring::npos, text.find(L"copy /y \"%VERUDIZI_LAUNCHER_DIR%\\Verudizi.exe\" "
                                            L"\"%VERUDIZI_LAUNCHER_DIR%\\Launcher.exe\""));
    // Last, the new launcher is started with the launcher directory as its working directory.
    EXPECT_NE(std::wstring::npos, text.find(L"start \"\" /d \"%VERUDIZI_LAUNCHER_DIR%\" "
                                            L"\"%VERUDIZI_LAUNCHER_DIR%\\Verudizi.exe\""));
}

TEST_F(WindowsPlatformTest, TheReplacementPutsTheNewLauncherInPlaceAndStartsIt)
{
    // Spaces, "%", "^" and "&" in the directory: values, never command text. (Wine's cmd.exe
    // expands a variable's value again when it holds "%NAME%" naming a variable, which Windows'
    // cmd.exe never does; so the "%" here names none.)
    const fs::path dir = m_dir / "Games 100% a^b & c %x";
    fs::create_directories(dir);
    WriteFile(dir / "Verudizi.exe", "old launcher");
    WriteFile(dir / "Launcher.exe", "old launcher");
    // The helper stands in for the new launcher, so starting it leaves note.txt in its working
    // directory.
    fs::copy_file(NoteWriter(), dir / "Launcher.exe.tmp");
    const std::string newBytes = ReadFile(dir / "Launcher.exe.tmp");

    const StartedProcess started = StartLauncherReplacement(dir, "Launcher.exe", "Verudizi.exe");
    ASSERT_TRUE(started) << started.error;
    // The shell runs asynchronously, so the test waits up to 90 seconds for the note.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "note.txt"); }, std::chrono::seconds(90)));
    // Both names hold the new bytes: the move put them under Verudizi.exe and the copy under
    // Launcher.exe.
    EXPECT_EQ(newBytes, ReadFile(dir / "Verudizi.exe"));
    EXPECT_EQ(newBytes, ReadFile(dir / "Launcher.exe"));
    // The move consumed the .tmp file.
    EXPECT_FALSE(fs::exists(dir / "Launcher.exe.tmp"));
    // The note mentions Verudizi.exe, the name under which the new launcher was started.
    EXPECT_NE(std::string::npos, ReadFile(dir / "note.txt").find("Verudizi.exe"));
    // Nothing was done anywhere else.
    EXPECT_FALSE(fs::exists(m_dir / "note.txt"));
}

TEST_F(WindowsPlatformTest, TheReplacementDoesNothingWhenTheDirectoryIsGone)
{
    WriteFile("Launcher.exe.tmp", "new");
    ::SetCurrentDirectoryW(m_dir.c_str());
    const StartedProcess started =
        StartLauncherReplacement(m_dir / "missing", "Launcher.exe", "Verudizi.exe");
    ASSERT_TRUE(started);
    // SYNCHRONIZE is the only right needed to wait on the process.
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(started.pid));
    ASSERT_NE(nullptr, process);
    // Waits up to 60000 ms (one minute) for the shell to finish before checking that nothing
    // moved.
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process, 60000));
    ::CloseHandle(process);
    // The .tmp file in the current directory is untouched and no Verudizi.exe appeared.
    EXPECT_EQ("new", ReadFile("Launcher.exe.tmp"));
    EXPECT_FALSE(fs::exists("Verudizi.exe"));
}

} // namespace
