#include "support/Package.hpp"

#include "support/Confinement.hpp"
#include "support/ContentChunker.hpp"
#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Limits.hpp"
#include "support/Text.hpp"
#include "support/platform/NativeFile.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <zlib.h>

namespace fs = boost::filesystem;

namespace {

// Content goes from the decompressor to the file in pieces that stay in the processor cache
// between the two; with 10 MiB pieces the same unpack took 1.5x to 2x the processor time.
// Memory use does not grow with the size of an entry either way.
constexpr size_t kCopyBlock = 262144;
constexpr size_t kInputBlock = 1048576;   // compressed bytes read from disk per call
constexpr size_t kInflateBlock = 1048576; // decompressed bytes handed over at a time
constexpr size_t kBlocksAhead = 4;        // inflated but not yet read: memory stays bounded
constexpr int kWindowBits = 15;           // a zlib header, a 32 KiB window
constexpr uint64_t kMaxContentLength = UINT32_MAX;

// How packages are compressed, pinned, with the zlib they were built against (WritePackage
// refuses to run with another): a patch reuses the compressed bytes of every unchanged run of
// entries only when both releases compressed them alike, so a publish machine whose deflate
// changed silently would turn every package patch into a full download.
constexpr int kDeflateLevel = 6;
constexpr int kDeflateMemLevel = 8;
constexpr int kDeflateStrategy = Z_DEFAULT_STRATEGY;
// Full flushes (Z_FULL_FLUSH: byte-aligned, the window forgotten) make what follows compress the
// same whatever came before, so a patch fetches only the stretch between the flushes around a
// change. Each costs the compression the forgotten window would have given, about half a KiB of
// output on text, so one comes only after kFlushSpacing bytes of output: that keeps the loss
// under 1% (scripts/bench chunking) on text and flushes random data every 64 KiB. A flush
// happens at the first candidate point past that spacing; the candidates depend on the content
// alone, so two releases fall back into step at a common candidate soon after a change: the
// start of an entry of at least kLargeEntry bytes, or of one in kEntryNameOdds of the others (by
// a hash of the name), and inside the data a point where the gear hash of the last 64 bytes has
// its top kCandidateBits bits zero (one in 128 KiB), except in the last kEntryTail bytes of an
// entry. A flush there would leave the next entry's start too close to it, so a changed entry
// would move the flushes of the unchanged ones after it; without it the start of every large
// entry flushes, and a changed entry costs its own stretch alone. The output counted since a
// flush must not depend on how the caller cut the bytes into writes: deflate is fed pieces of
// kDeflatePiece counted from the last flush. Those pieces are small because deflate's output lags
// its input by up to a piece (and its own buffer): with 64 KiB pieces an entry of 100 KiB of
// random bytes often showed under 64 KiB of output at the next entry's start, which then did not
// flush. The stream ends with a full flush before the trailer.
constexpr uLong kFlushSpacing = 64 * 1024;
constexpr uint32_t kLargeEntry = 64 * 1024;
constexpr uint64_t kEntryNameOdds = 16;
constexpr unsigned kCandidateBits = 17;
constexpr uint64_t kEntryTail = 64 * 1024;
constexpr size_t kDeflatePiece = 16 * 1024;

// Up to size bytes, fewer only at the end of the file; -1 on a read error.
int64_t ReadUpTo(NativeFile& file, void* buffer, size_t size)
{
    char* data = static_cast<char*>(buffer);
    size_t filled = 0;
    while (filled < size) {
        const int64_t got = file.read(data + filled, size - filled);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(filled);
}

// The decompressed content of a package file, read front to back. ISA-L's igzip inflates it: the
// package is most of an update's disk traffic, and igzip inflates about twice as fast as zlib
// (scripts/bench.d/support.sh). The tests hold its output to zlib's, byte for byte.
//
// A thread of the reader's own inflates ahead, a few blocks at most, while the caller parses and
// writes what came before: unpacking then takes about as long as inflating alone.
class InflateReader {
public:
    enum class State { Running, Ended, Failed };

    InflateReader() : m_input(kInputBlock) {}
    ~InflateReader()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_inflater.joinable()) {
            m_inflater.join();
        }
    }
    InflateReader(const InflateReader&) = delete;
    InflateReader& operator=(const InflateReader&) = delete;

    bool open(const fs::path& package, std::string& error)
    {
        m_file = NativeFile::OpenForReading(package, true);
        if (!m_file.isOpen()) {
            error = "cannot open " + package.string() + ": " + LastErrorText();
            return false;
        }
        m_file.adviseSequential();
        m_stream = std::make_unique<inflate_state>();
        isal_inflate_init(m_stream.get());
        // The zlib header and the Adler-32 of the content are checked as zlib checks them.
        m_stream->crc_flag = ISAL_ZLIB;
        try {
            m_inflater = std::thread([this] { inflateAhead(); });
        } catch (const std::system_error&) {
            error = "cannot start the decompressor's thread";
            return false;
        }
        return true;
    }

    // Delivers size bytes; fewer only when the stream has ended or failed (see state()).
    size_t read(void* buffer, size_t size)
    {
        char* out = static_cast<char*>(buffer);
        size_t done = 0;
        while (done < size) {
            if (m_taken == m_current.size() && !nextBlock()) {
                break;
            }
            const size_t count = std::min(size - done, m_current.size() - m_taken);
            std::memcpy(out + done, m_current.data() + m_taken, count);
            m_taken += count;
            done += count;
        }
        return done;
    }

    // Running while bytes may still come; Ended or Failed once every byte was delivered.
    State state() const { return m_state; }
    const std::string& failure() const { return m_failure; }

private:
    // Takes the next inflated block; false when none will come (the state says why).
    bool nextBlock()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_current.empty() || m_current.capacity() > 0) {
            m_spare.push_back(std::move(m_current));
            m_changed.notify_all();
        }
        m_current = std::vector<char>();
        m_taken = 0;
        m_changed.wait(lock, [&] { return !m_ready.empty() || m_inflaterState != State::Running; });
        if (m_ready.empty()) {
            m_state = m_inflaterState;
            m_failure = m_inflaterFailure;
            return false;
        }
        m_current = std::move(m_ready.front());
        m_ready.pop_front();
        m_changed.notify_all();
        return true;
    }

    // The inflater thread: fills blocks until the stream ends or fails, or the reader goes.
    void inflateAhead()
    {
        State state = State::Running;
        while (state == State::Running) {
            std::vector<char> block;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stop || m_ready.size() < kBlocksAhead; });
                if (m_stop) {
                    return;
                }
                if (!m_spare.empty()) {
                    block = std::move(m_spare.back());
                    m_spare.pop_back();
                }
            }
            block.resize(kInflateBlock);
            const size_t got = inflateInto(block.data(), block.size(), state);
            block.resize(got);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (got > 0) {
                m_ready.push_back(std::move(block));
            }
            m_inflaterState = state;
            m_changed.notify_all();
        }
    }

    size_t inflateInto(char* out, size_t size, State& state)
    {
        m_stream->next_out = reinterpret_cast<uint8_t*>(out);
        m_stream->avail_out = static_cast<uint32_t>(size);
        while (m_stream->avail_out > 0 && state == State::Running) {
            if (m_stream->avail_in == 0 && !m_inputEnded && !refill(state)) {
                break;
            }
            const uint32_t roomBefore = m_stream->avail_out;
            const int rc = isal_inflate(m_stream.get());
            if (rc < 0 || rc == ISAL_NEED_DICT) {
                fail(state, "corrupt compressed data (" + InflateError(rc) + ")");
            } else if (m_stream->block_state == ISAL_BLOCK_FINISH) {
                // Bytes after the end of the zlib stream would let two packages of one digest
                // differ where no reader looks: a package ends with its stream.
                if (m_stream->avail_in == 0 && !m_inputEnded && !refill(state)) {
                    break;
                }
                // The inflater reads ahead a few bytes at a time: those it holds count too.
                if (m_stream->avail_in > 0 || m_stream->read_in_length > 0) {
                    fail(state, "bytes after the end of the zlib stream");
                } else {
                    state = State::Ended;
                }
            } else if (m_stream->avail_in == 0 && m_inputEnded && m_stream->avail_out == roomBefore) {
                // No progress was possible: with output room left that means the input is used
                // up, and the file ended before the stream did.
                fail(state, "the compressed data end before the zlib stream does");
            }
        }
        return size - m_stream->avail_out;
    }

    static std::string InflateError(int rc)
    {
        switch (rc) {
        case ISAL_INVALID_BLOCK:
            return "invalid block";
        case ISAL_INVALID_SYMBOL:
            return "invalid symbol";
        case ISAL_INVALID_LOOKBACK:
            return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER:
            return "incorrect header check";
        case ISAL_UNSUPPORTED_METHOD:
            return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM:
            return "incorrect data check";
        case ISAL_NEED_DICT:
            return "need dictionary";
        default:
            return "error " + std::to_string(rc);
        }
    }

    bool refill(State& state)
    {
        const int64_t got = ReadUpTo(m_file, m_input.data(), m_input.size());
        if (got < 0) {
            fail(state, "cannot read the package: " + LastErrorText());
            return false;
        }
        if (got == 0) {
            m_inputEnded = true;
        }
        m_stream->next_in = m_input.data();
        m_stream->avail_in = static_cast<uint32_t>(got);
        return true;
    }

    // On the inflater thread; the reason is handed over with the last block.
    void fail(State& state, const std::string& why)
    {
        state = State::Failed;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inflaterFailure = why;
    }

    // The inflater thread's own.
    NativeFile m_file;
    std::unique_ptr<inflate_state> m_stream; // large: kept off the stack
    bool m_inputEnded = false;
    std::vector<unsigned char> m_input;
    std::thread m_inflater;

    // Handed between the two threads under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<char>> m_ready;
    std::vector<std::vector<char>> m_spare;
    State m_inflaterState = State::Running;
    std::string m_inflaterFailure;
    bool m_stop = false;

    // The reading thread's own.
    std::vector<char> m_current;
    size_t m_taken = 0;
    State m_state = State::Running;
    std::string m_failure;
};

uint32_t LittleEndian32(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void PutLittleEndian32(std::string& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Why the reader stopped short: its own failure, or what was being read when the data ended.
std::string CutShort(const InflateReader& reader, const char* inside)
{
    if (reader.state() == InflateReader::State::Failed) {
        return reader.failure();
    }
    return std::string("the package ends inside ") + inside;
}

bool ReadSignature(InflateReader& reader, std::string& error)
{
    char signature[13];
    static_assert(sizeof(signature) == 13, "the signature is 13 bytes");
    if (reader.read(signature, sizeof(signature)) != sizeof(signature) ||
        kPackageMagic.compare(0, std::string::npos, signature, sizeof(signature)) != 0) {
        error = reader.state() == InflateReader::State::Failed ? reader.failure()
                                                               : "not an update package (wrong signature)";
        return false;
    }
    return true;
}

enum class Header { Entry, End, Failed };

Header ReadEntryHeader(InflateReader& reader, PackageListing& entry, std::string& error)
{
    unsigned char length[4];
    size_t got = reader.read(length, sizeof(length));
    if (got == 0 && reader.state() == InflateReader::State::Ended) {
        return Header::End; // the data end exactly at an entry boundary
    }
    if (got != sizeof(length)) {
        error = CutShort(reader, "the length of an entry name");
        return Header::Failed;
    }
    const uint32_t nameLength = LittleEndian32(length);
    if (nameLength > kPackageNameLimit) {
        error = "an entry name of " + std::to_string(nameLength) + " bytes (corrupt length field)";
        return Header::Failed;
    }
    entry.name.resize(nameLength);
    if (reader.read(&entry.name[0], nameLength) != nameLength) {
        error = CutShort(reader, "an entry name");
        return Header::Failed;
    }
    if (reader.read(length, sizeof(length)) != sizeof(length)) {
        error = CutShort(reader, "the content length of an entry");
        return Header::Failed;
    }
    entry.size = LittleEndian32(length);
    return Header::Entry;
}

// Copies one entry's content into the open file. On failure the file is closed; the caller
// removes it.
bool CopyContent(InflateReader& reader, uint32_t size, char* buffer, const fs::path& target,
                 FileManager::FileHandle& file, std::string& error)
{
    FileManager& files = FileManager::GetInstance();
    uint64_t remaining = size;
    while (remaining > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kCopyBlock));
        const size_t got = reader.read(buffer, want);
        if (got > 0 && !files.WriteAll(*file, buffer, static_cast<int64_t>(got))) {
            files.CloseFile(file);
            error = "cannot write " + target.string();
            return false;
        }
        remaining -= got;
        if (got < want) {
            files.CloseFile(file);
            error = CutShort(reader, "the content of an entry");
            return false;
        }
    }
    files.CloseFile(file);
    return true;
}

bool UnpackEntry(InflateReader& reader, const fs::path& destination, const PackageListing& entry,
                 char* buffer, std::string& error)
{
    FileManager& files = FileManager::GetInstance();
    fs::path relative;
    if (!PackageEntryPath(entry.name, relative, error)) {
        return false;
    }
    if (!ResolvesBeneath(destination, relative, false)) {
        error = "the entry name " + relative.string() + " " + NameFaultText(NameFault::LinkLeadsOut);
        return false;
    }
    // The launcher unpacks into its save directory, a path relative to the game directory.
    if (destination.is_relative() && IsReservedPlace(destination / relative)) {
        error = "the entry name " + relative.string() + " " + NameFaultText(NameFault::Reserved);
        return false;
    }
    const fs::path target = destination / relative;
    if (!files.CreateDirectories(target.parent_path())) {
        error = "cannot create the directory " + target.parent_path().string();
        return false;
    }
    // The content goes to a name of its own beside the target and replaces it in one rename, so
    // that a cut (a full disk, a kill, a power cut) leaves the old file or the new one, never a
    // part of either. A link at the target is replaced by the rename, never written through.
    const fs::path partial = UnpackingPathFor(target);
    (void)files.RemoveFile(partial, true); // what a cut unpack left
    FileManager::FileHandle file = files.OpenForWrite(partial, false);
    if (!file) {
        error = "cannot create " + partial.string();
        return false;
    }
    if (!CopyContent(reader, entry.size, buffer, partial, file, error)) {
        (void)files.RemoveFile(partial, true);
        error += " (entry " + relative.string() + ")";
        return false;
    }
    if (!files.RenameOver(partial, target)) {
        (void)files.RemoveFile(partial, true);
        error = "cannot replace " + target.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Opens the package, checks its signature and hands every entry, in order, to handleEntry,
// which must read the entry's content from the reader. False, with the reason in error, at the
// first failure of either.
template <typename Handler> bool ReadEntries(const fs::path& package, std::string& error, Handler handleEntry)
{
    InflateReader reader;
    if (!reader.open(package, error) || !ReadSignature(reader, error)) {
        return false;
    }
    PackageListing entry;
    for (;;) {
        switch (ReadEntryHeader(reader, entry, error)) {
        case Header::End:
            return true;
        case Header::Failed:
            return false;
        case Header::Entry:
            if (!handleEntry(reader, entry)) {
                return false;
            }
            break;
        }
    }
}

// Feeds bytes into a deflate stream and writes what comes out to the package file, with the full
// flushes described at kFlushSpacing.
class DeflateWriter {
public:
    explicit DeflateWriter(FileManager::OpenFile& file) : m_file(file), m_output(kInputBlock)
    {
        m_piece.reserve(kDeflatePiece);
    }
    ~DeflateWriter()
    {
        if (m_initialised) {
            deflateEnd(&m_stream);
        }
    }
    DeflateWriter(const DeflateWriter&) = delete;
    DeflateWriter& operator=(const DeflateWriter&) = delete;

    bool start()
    {
        std::memset(&m_stream, 0, sizeof(m_stream));
        m_initialised = deflateInit2(&m_stream, kDeflateLevel, Z_DEFLATED, kWindowBits, kDeflateMemLevel,
                                     kDeflateStrategy) == Z_OK;
        return m_initialised;
    }
    // Before an entry's header: a candidate flush point when the entry is large or its name is
    // picked.
    bool startEntry(const std::string& name, uint32_t contentSize)
    {
        m_entryLeft = 4 + name.size() + 4 + uint64_t{contentSize};
        if (contentSize >= kLargeEntry || ChunkHash(name.data(), name.size()) % kEntryNameOdds == 0) {
            return flushIfSpaced();
        }
        return true;
    }
    bool write(const void* data, size_t size)
    {
        const unsigned char* next = static_cast<const unsigned char*>(data);
        const unsigned char* const end = next + size;
        const uint64_t mask = ~uint64_t{0} << (64 - kCandidateBits);
        while (next != end) {
            // Up to the next candidate point or the end of this piece.
            const unsigned char* const stop =
                next + std::min<size_t>(end - next, kDeflatePiece - m_piece.size());
            const unsigned char* at = next;
            bool candidate = false;
            while (at != stop) {
                m_gear = (m_gear << 1) + kGearTable[*at++];
                if ((m_gear & mask) == 0) {
                    candidate = true;
                    break;
                }
            }
            m_piece.insert(m_piece.end(), next, at);
            m_sinceFlush = m_sinceFlush || at != next;
            m_entryLeft -= std::min<uint64_t>(m_entryLeft, static_cast<uint64_t>(at - next));
            next = at;
            if (m_piece.size() == kDeflatePiece) {
                if (!run(m_piece.data(), m_piece.size(), Z_NO_FLUSH)) {
                    return false;
                }
                m_piece.clear();
            }
            if (candidate && m_entryLeft >= kEntryTail && !flushIfSpaced()) {
                return false;
            }
        }
        return true;
    }
    bool finish() { return (!m_sinceFlush || fullFlush()) && run(nullptr, 0, Z_FINISH); }

private:
    bool flushIfSpaced()
    {
        return static_cast<uLong>(m_stream.total_out - m_outAtFlush) < kFlushSpacing || fullFlush();
    }
    bool fullFlush()
    {
        if (!run(m_piece.data(), m_piece.size(), Z_FULL_FLUSH)) {
            return false;
        }
        m_piece.clear();
        m_outAtFlush = m_stream.total_out;
        m_sinceFlush = false;
        return true;
    }

    bool run(const void* data, size_t size, int flush)
    {
        m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        m_stream.avail_in = static_cast<uInt>(size);
        for (;;) {
            m_stream.next_out = m_output.data();
            m_stream.avail_out = static_cast<uInt>(m_output.size());
            const int rc = deflate(&m_stream, flush);
            if (rc == Z_STREAM_ERROR) {
                return false;
            }
            const size_t produced = m_output.size() - m_stream.avail_out;
            if (produced > 0 && !FileManager::GetInstance().WriteAll(m_file, m_output.data(),
                                                                     static_cast<int64_t>(produced))) {
                return false;
            }
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (m_stream.avail_in == 0 && m_stream.avail_out > 0)) {
                return true;
            }
        }
    }

    FileManager::OpenFile& m_file;
    std::vector<unsigned char> m_output;
    z_stream m_stream{};
    bool m_initialised = false;
    // The bytes since the last piece went to deflate.
    std::vector<unsigned char> m_piece;
    // The gear hash of the last 64 bytes written, never reset: candidates depend on content only.
    uint64_t m_gear = 0;
    uLong m_outAtFlush = 0;
    bool m_sinceFlush = false;
    // Bytes of the current entry (header and content) not yet written.
    uint64_t m_entryLeft = 0;
};

bool WriteEntry(DeflateWriter& writer, const PackageEntry& entry, std::vector<char>& buffer,
                std::string& error)
{
    NativeFile source = NativeFile::OpenForReading(entry.source, true);
    if (!source.isOpen()) {
        boost::system::error_code ec;
        error = fs::exists(entry.source, ec) && !fs::is_regular_file(entry.source, ec)
                    ? entry.source.string() + " is not a regular file"
                    : "cannot read " + entry.source.string() + ": " + LastErrorText();
        return false;
    }
    const int64_t sourceSize = source.size();
    if (sourceSize < 0 || static_cast<uint64_t>(sourceSize) > kMaxContentLength) {
        error = entry.source.string() + " is 4 GiB or larger, more than a package entry can hold";
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(sourceSize);
    if (!writer.startEntry(entry.name, size)) {
        error = "cannot write the package";
        return false;
    }
    std::string header;
    PutLittleEndian32(header, static_cast<uint32_t>(entry.name.size()));
    header += entry.name;
    PutLittleEndian32(header, size);
    if (!writer.write(header.data(), header.size())) {
        error = "cannot write the package";
        return false;
    }
    uint64_t copied = 0;
    for (;;) {
        const int64_t got = ReadUpTo(source, buffer.data(), buffer.size());
        if (got < 0) {
            error = "cannot read " + entry.source.string() + ": " + LastErrorText();
            return false;
        }
        if (got == 0) {
            break;
        }
        copied += static_cast<uint64_t>(got);
        if (copied > size) {
            break;
        }
        if (!writer.write(buffer.data(), static_cast<size_t>(got))) {
            error = "cannot write the package";
            return false;
        }
    }
    if (copied != size) {
        // The stored length would no longer describe the content that follows it.
        error = entry.source.string() + " changed size while it was being packed";
        return false;
    }
    return true;
}

bool WritePackageTo(const fs::path& partial, const std::vector<PackageEntry>& entries, bool& created,
                    std::string& error)
{
    FileManager& files = FileManager::GetInstance();
    FileManager::FileHandle file = files.OpenForWrite(partial, false);
    if (!file) {
        error = "cannot create " + partial.string();
        return false;
    }
    created = true;
    DeflateWriter writer(*file);
    if (!writer.start()) {
        error = "cannot start the zlib compressor";
        return false;
    }
    if (!writer.write(kPackageMagic.data(), kPackageMagic.size())) {
        error = "cannot write the package";
        return false;
    }
    std::vector<char> buffer(kInputBlock);
    for (const PackageEntry& entry : entries) {
        if (!WriteEntry(writer, entry, buffer, error)) {
            return false;
        }
    }
    if (!writer.finish() || !file->file().sync()) {
        error = "cannot write the package";
        return false;
    }
    return true;
}

} // namespace

bool PackageEntryPath(const std::string& name, fs::path& relative, std::string& error)
{
    NameFault fault = NameFault::None;
    if (!ConfineName(name, NameUse::File, relative, fault)) {
        error = "the entry name " + NarrowToUtf8(PrintableNarrow(name)) + " " + NameFaultText(fault);
        return false;
    }
    // Unpacked into the game directory itself, it would replace what only the operator may.
    if (IsReservedPlace(relative)) {
        error = "the entry name " + relative.string() + " " + NameFaultText(NameFault::Reserved);
        return false;
    }
    return true;
}

bool UnpackPackage(const fs::path& destination, const fs::path& package)
{
    std::string ignored;
    return UnpackPackage(destination, package, ignored);
}

bool UnpackPackage(const fs::path& destination, const fs::path& package, std::string& error)
{
    if (!FileManager::GetInstance().CreateDirectories(destination)) {
        error = "cannot create the directory " + destination.string();
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBlock]);
    if (!ReadEntries(package, error, [&](InflateReader& reader, const PackageListing& entry) {
            return UnpackEntry(reader, destination, entry, buffer.get(), error);
        })) {
        return false;
    }
    // One sync for all entries instead of one per file: the caller marks the package applied only
    // after this, so a power cut before it only means unpacking again.
    if (!FileManager::GetInstance().SyncFileSystem(destination)) {
        error = "cannot make the unpacked files durable below " + destination.string();
        return false;
    }
    return true;
}

fs::path UnpackingPathFor(const fs::path& target)
{
    fs::path partial = target;
    partial += kUnpackingSuffix;
    return partial;
}

bool ListPackage(const fs::path& package, std::vector<PackageListing>& listing, std::string& error)
{
    listing.clear();
    std::vector<char> scratch(kInputBlock);
    return ReadEntries(package, error, [&](InflateReader& reader, const PackageListing& entry) {
        uint64_t remaining = entry.size;
        while (remaining > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, scratch.size()));
            const size_t got = reader.read(scratch.data(), want);
            remaining -= got;
            if (got < want) {
                error = CutShort(reader, "the content of an entry");
                return false;
            }
        }
        listing.push_back(entry);
        return true;
    });
}

bool ComparePackage(const fs::path& destination, const fs::path& package, PackageFindings& findings,
                    std::string& error)
{
    findings = PackageFindings();
    std::vector<char> packed(kCopyBlock);
    std::vector<char> onDisk(kCopyBlock);
    return ReadEntries(package, error, [&](InflateReader& reader, const PackageListing& entry) {
        fs::path relative;
        if (!PackageEntryPath(entry.name, relative, error)) {
            return false;
        }
        ++findings.entries;
        const fs::path target = destination / relative;
        // Only a regular file is compared: a FIFO at the place must not hold the check up.
        NativeFile file = ResolvesBeneath(destination, relative, false)
                              ? NativeFile::OpenForReading(target, true)
                              : NativeFile();
        const bool present = file.isOpen();
        bool same = present && static_cast<uint64_t>(file.size()) == entry.size;
        boost::system::error_code ignored;
        if (!present && fs::exists(fs::symlink_status(target, ignored))) {
            findings.differing.push_back(target); // something stands there, but no file of ours
        } else if (!present) {
            findings.missing.push_back(target);
        }
        // The content is read to its end either way: the next entry follows it in the stream.
        uint64_t remaining = entry.size;
        while (remaining > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, packed.size()));
            const size_t got = reader.read(packed.data(), want);
            if (got < want) {
                error = CutShort(reader, "the content of an entry");
                return false;
            }
            remaining -= got;
            if (same) {
                same = ReadUpTo(file, onDisk.data(), got) == static_cast<int64_t>(got) &&
                       std::memcmp(packed.data(), onDisk.data(), got) == 0;
            }
        }
        if (present && !same) {
            findings.differing.push_back(target);
        }
        return true;
    });
}

bool WritePackage(const fs::path& packagePath, const std::vector<PackageEntry>& entries)
{
    std::string ignored;
    return WritePackage(packagePath, entries, ignored);
}

bool WritePackage(const fs::path& packagePath, const std::vector<PackageEntry>& entries, std::string& error)
{
    if (std::strcmp(zlibVersion(), ZLIB_VERSION) != 0) {
        error = std::string("zlib ") + zlibVersion() + " is not the zlib " + ZLIB_VERSION +
                " this program was built with: its packages could compress differently from the last "
                "release's, and every player would download them whole";
        return false;
    }
    std::set<std::string> seen;
    for (const PackageEntry& entry : entries) {
        fs::path relative;
        if (!PackageEntryPath(entry.name, relative, error)) {
            return false;
        }
        if (!seen.insert(relative.string()).second) {
            error = "the entry name " + relative.string() + " is given twice";
            return false;
        }
    }
    // Written under another name and moved into place, so that a failure never leaves a
    // half-written package (or an earlier one destroyed) at packagePath.
    const fs::path partial = packagePath.string() + ".partial";
    FileManager& files = FileManager::GetInstance();
    bool created = false;
    if (!WritePackageTo(partial, entries, created, error)) {
        if (created) {
            (void)files.RemoveFile(partial, true);
        }
        return false;
    }
    boost::system::error_code failed;
    fs::rename(partial, packagePath, failed);
    if (failed) {
        error = "cannot move the package to " + packagePath.string() + ": " + failed.message();
        (void)files.RemoveFile(partial, true);
        return false;
    }
    return true;
}
