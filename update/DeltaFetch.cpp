#include "update/DeltaFetch.hpp"

#include "update/Steps.hpp"

#include "net/HttpFileDownloader.hpp"
#include "net/RangeFetcher.hpp"
#include "support/ChunkMap.hpp"
#include "support/ContentChunker.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/ParallelFor.hpp"
#include "support/Sha1Pipeline.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unordered_map>

namespace fs = boost::filesystem;
using vodrin::ByteRange;

namespace {

const GbkText kPlanning{"正在准备差异更新(分块表与本地文件),文件数:"};
const GbkText kNoMap{"下载服务器没有分块表,整个文件下载:"};
const GbkText kBadMap{"分块表无效,整个文件下载:"};
const GbkText kMapDiffers{"分块表与清单不符,整个文件下载:"};
const GbkText kTooScattered{"改动过于分散,整个文件下载:"};
const GbkText kSingleRanges{"下载服务器不接受一次请求多个范围,改为逐个请求:"};
const GbkText kChunkWrong{"下载的分块与分块表不符,整个文件下载:"};
const GbkText kRebuildWrong{"差异更新校验失败,整个文件重新下载:"};
const GbkText kRangesFailed{"差异下载失败:"};
const GbkText kDeltaDone{"差异更新完成:"};
const GbkText kReused{"复用字节:"};
const GbkText kFetched{"下载字节:"};
const GbkText kWriteFailed{"写文件失。磁盘空间是否足够"};
const GbkText kOpenOutputFailed{"打开输出文件失败:"};

const std::string kSideSuffix = ".ranges";

// A chunk of the new file: where it starts, and where a local copy of it was found.
struct Place {
    int source = -1; // index into the plan's sources; -1: fetched
    std::uint64_t offset = 0;
};

// A local file to read chunks from. The wide name on Windows: a narrow one would be read in the
// system's code page there.
std::ifstream OpenToRead(const fs::path& path)
{
    return std::ifstream(std::filesystem::path(path.native()), std::ios::binary);
}

// Reads the bytes [offset, offset + size) of an open stream; false when they are not all there.
bool ReadAt(std::ifstream& in, std::uint64_t offset, char* data, std::size_t size)
{
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(data, static_cast<std::streamsize>(size));
    return in && static_cast<std::size_t>(in.gcount()) == size;
}

bool ChunkLocalFile(const fs::path& path, std::vector<ChunkEntry>& chunks)
{
    ChunkMap map;
    if (!ChunkFile(path, map)) {
        return false;
    }
    chunks = std::move(map.chunks);
    return true;
}

std::string FirstHost(const FileGroup& group, HostOrder& hostOrder)
{
    for (const std::string& host : hostOrder.arrange(group.hosts)) {
        if (!host.empty()) {
            return host;
        }
    }
    return {};
}

} // namespace

struct DeltaPlan {
    std::string host;
    std::string remotePath;
    ChunkMap map;
    std::vector<std::uint64_t> offsets; // of each chunk in the new file, and the file's size last
    std::vector<fs::path> sources;
    std::vector<Place> places;
    std::size_t keptChunks = 0; // chunks the temporary file already holds, from the first
    std::vector<ByteRange> ranges;
    std::uint64_t fetchBytes = 0;
    std::uint64_t reusedBytes = 0;
};

bool DeltaHostNotes::hasNoMaps(const std::string& host)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_noMaps.count(host) > 0;
}

void DeltaHostNotes::setNoMaps(const std::string& host)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_noMaps.insert(host);
}

bool DeltaHostNotes::singleRangesOnly(const std::string& host)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_singleOnly.count(host) > 0;
}

void DeltaHostNotes::setSingleRangesOnly(const std::string& host)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_singleOnly.insert(host);
}

const std::string& PlanHost(const DeltaPlan& plan)
{
    return plan.host;
}

std::uint64_t PlanKeptBytes(const DeltaPlan& plan)
{
    return plan.offsets[plan.keptChunks];
}

std::uint64_t PlanFetchBytes(const DeltaPlan& plan)
{
    return plan.fetchBytes;
}

namespace {

// How many chunks at the start of the temporary file are the map's: the rest is cut off.
std::size_t CheckTemporaryPrefix(const fs::path& temporary, const DeltaPlan& plan)
{
    FileManager& files = FileManager::GetInstance();
    if (!files.IsRegularFile(temporary)) {
        return 0;
    }
    boost::system::error_code error;
    const std::uint64_t length = fs::file_size(temporary, error);
    if (error) {
        return 0;
    }
    std::ifstream in = OpenToRead(temporary);
    std::vector<char> buffer;
    std::size_t kept = 0;
    for (; kept < plan.map.chunks.size() && plan.offsets[kept + 1] <= length; ++kept) {
        const ChunkEntry& chunk = plan.map.chunks[kept];
        buffer.resize(chunk.length);
        if (!ReadAt(in, plan.offsets[kept], buffer.data(), buffer.size()) ||
            ChunkHash(buffer.data(), buffer.size()) != chunk.hash) {
            break;
        }
    }
    in.close();
    if (length != plan.offsets[kept]) {
        fs::resize_file(temporary, plan.offsets[kept], error);
        if (error) {
            (void)files.RemoveFile(temporary, true);
            return 0;
        }
    }
    return kept;
}

// Finds chunks of the new file in a local file, by their hash and length.
void FindInSource(const fs::path& source, DeltaPlan& plan,
                  std::unordered_map<std::uint64_t, std::vector<std::size_t>>& wanted)
{
    if (wanted.empty() || !FileManager::GetInstance().IsRegularFile(source)) {
        return;
    }
    std::vector<ChunkEntry> chunks;
    if (!ChunkLocalFile(source, chunks)) {
        return;
    }
    const int index = static_cast<int>(plan.sources.size());
    plan.sources.push_back(source);
    std::uint64_t offset = 0;
    for (const ChunkEntry& chunk : chunks) {
        const auto found = wanted.find(chunk.hash);
        if (found != wanted.end()) {
            std::vector<std::size_t>& indices = found->second;
            for (auto it = indices.begin(); it != indices.end();) {
                if (plan.map.chunks[*it].length == chunk.length) {
                    plan.places[*it] = Place{index, offset};
                    it = indices.erase(it);
                } else {
                    ++it;
                }
            }
            if (indices.empty()) {
                wanted.erase(found);
            }
        }
        offset += chunk.length;
    }
}

// The missing chunks as ranges: neighbours merged, and so are runs with less than one chunk
// between them (one request part costs about as much as a small chunk).
void MakeRanges(DeltaPlan& plan)
{
    const std::size_t count = plan.map.chunks.size();
    std::vector<ByteRange> runs;
    for (std::size_t i = plan.keptChunks; i < count; ++i) {
        if (plan.places[i].source >= 0) {
            continue;
        }
        const ByteRange chunk{plan.offsets[i], plan.offsets[i + 1] - 1};
        if (!runs.empty() && chunk.first - runs.back().last - 1 < kChunkAvgBytes) {
            runs.back().last = chunk.last;
        } else {
            runs.push_back(chunk);
        }
    }
    // Chunks inside a merged run are fetched, not copied.
    std::size_t run = 0;
    for (std::size_t i = plan.keptChunks; i < count && run < runs.size(); ++i) {
        while (run < runs.size() && runs[run].last < plan.offsets[i]) {
            ++run;
        }
        if (run < runs.size() && plan.offsets[i] >= runs[run].first) {
            plan.places[i].source = -1;
        }
    }
    plan.ranges = std::move(runs);
    plan.fetchBytes = 0;
    for (const ByteRange& r : plan.ranges) {
        plan.fetchBytes += r.length();
    }
    plan.reusedBytes = plan.offsets[count] - plan.offsets[plan.keptChunks] - plan.fetchBytes;
}

std::shared_ptr<DeltaPlan> PlanOne(const UpdateFileInfo& job, const std::string& host, DeltaHostNotes& notes)
{
    const FileInfo& file = *job.file;
    const fs::path localPlace = LocalPlace(*job.group, file);
    auto plan = std::make_shared<DeltaPlan>();
    plan->host = host;
    plan->remotePath = file.path;
    const std::uint64_t size = static_cast<std::uint64_t>(file.size);

    vodrin::RangeFetcher fetcher(host, file.path, size);
    std::string mapBytes;
    switch (fetcher.fetchSmall(file.path + kChunkMapSuffix, MaxChunkMapBytes(size), mapBytes)) {
    case vodrin::SmallFetchResult::Got:
        break;
    case vodrin::SmallFetchResult::NotFound:
        notes.setNoMaps(host);
        LogLine(kNoMap, PrintableNarrow(file.name), PrintableNarrow(host));
        return nullptr;
    case vodrin::SmallFetchResult::Failed:
        LogLine(kBadMap, PrintableNarrow(file.name), fetcher.why());
        return nullptr;
    }
    std::string why;
    if (!ParseChunkMap(mapBytes, plan->map, why)) {
        LogLine(kBadMap, PrintableNarrow(file.name), PrintableNarrow(why));
        return nullptr;
    }
    if (plan->map.fileSize != size || plan->map.sha1 != file.sha1) {
        LogLine(kMapDiffers, PrintableNarrow(file.name));
        return nullptr;
    }
    const std::size_t count = plan->map.chunks.size();
    plan->offsets.resize(count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        plan->offsets[i + 1] = plan->offsets[i] + plan->map.chunks[i].length;
    }
    plan->places.assign(count, Place{});

    plan->keptChunks = CheckTemporaryPrefix(vodrin::TemporaryPathFor(localPlace), *plan);
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted;
    for (std::size_t i = plan->keptChunks; i < count; ++i) {
        wanted[plan->map.chunks[i].hash].push_back(i);
    }
    // A package's local copy is the previous release's package.
    FindInSource(localPlace, *plan, wanted);
    MakeRanges(*plan);
    if (plan->ranges.size() > vodrin::kRangesPerFile) {
        LogLine(kTooScattered, PrintableNarrow(file.name), std::to_string(plan->ranges.size()));
        return nullptr;
    }
    return plan;
}

} // namespace

void PlanDeltas(const std::vector<std::shared_ptr<UpdateFileInfo>>& jobs, HostOrder& hostOrder,
                DeltaHostNotes& notes, DeltaPass& pass,
                const std::function<void(std::size_t files)>& onPlanning)
{
    std::vector<std::size_t> candidates;
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const FileInfo& file = *jobs[i]->file;
        const std::string host = FirstHost(*jobs[i]->group, hostOrder);
        if (file.size < 0 || static_cast<std::uint64_t>(file.size) < kChunkMapMinFileBytes || host.empty() ||
            notes.hasNoMaps(host)) {
            continue;
        }
        // Without a local copy or a temporary file there is nothing to reuse (a fresh install):
        // no map is asked for. A temporary file of the whole length is a package waiting to be
        // unpacked, checked by its digest before anything is asked of a host.
        FileManager& files = FileManager::GetInstance();
        boost::system::error_code error;
        const fs::path localPlace = LocalPlace(*jobs[i]->group, file);
        const fs::path temporary = vodrin::TemporaryPathFor(localPlace);
        const bool hasTemporary = files.IsRegularFile(temporary);
        if ((!hasTemporary && !files.IsRegularFile(localPlace)) ||
            (hasTemporary && fs::file_size(temporary, error) == static_cast<std::uint64_t>(file.size) &&
             !error)) {
            continue;
        }
        candidates.push_back(i);
        hosts.push_back(host);
    }
    if (candidates.empty()) {
        return;
    }
    LogLine(kPlanning.str() + std::to_string(candidates.size()));
    pass.plannedFiles = candidates.size();
    if (onPlanning) {
        onPlanning(candidates.size());
    }
    std::vector<std::shared_ptr<DeltaPlan>> plans(candidates.size());
    // Each host's first map alone: a host without maps is asked once.
    std::set<std::string> asked;
    std::vector<std::size_t> rest;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (asked.insert(hosts[k]).second) {
            plans[k] = PlanOne(*jobs[candidates[k]], hosts[k], notes);
        } else {
            rest.push_back(k);
        }
    }
    // Then the others: maps come over the network and local files are read, so several at once.
    ParallelFor(rest.size(), [&](std::size_t r) {
        const std::size_t k = rest[r];
        if (!notes.hasNoMaps(hosts[k])) {
            plans[k] = PlanOne(*jobs[candidates[k]], hosts[k], notes);
        }
    });
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (!plans[k]) {
            continue;
        }
        pass.reusedBytes += plans[k]->reusedBytes;
        pass.fetchBytes += plans[k]->fetchBytes;
        pass.sideBytes += plans[k]->fetchBytes;
        pass.plans[jobs[candidates[k]]->file->name] = plans[k];
    }
}

namespace {

// The fetched ranges in the side file: by their offset in the new file, where their bytes start
// in the side file and how many arrived. A range asked again (after a host refused several at
// once) replaces what arrived of it before.
class SideFile {
public:
    explicit SideFile(fs::path path) : m_path(std::move(path)) {}
    ~SideFile()
    {
        FileManager::GetInstance().CloseFile(m_out);
        m_in.close();
        (void)FileManager::GetInstance().RemoveFile(m_path, true);
    }

    bool open()
    {
        m_out = FileManager::GetInstance().OpenForWrite(m_path, false);
        return static_cast<bool>(m_out);
    }

    bool store(std::uint64_t offset, const char* data, std::size_t size)
    {
        if (!(m_segments.count(m_current) > 0 && offset == m_current + m_segments[m_current].length)) {
            m_current = offset;
            m_segments[offset] = Segment{m_written, 0};
        }
        if (!FileManager::GetInstance().WriteAll(*m_out, data, static_cast<std::int64_t>(size))) {
            return false;
        }
        m_segments[m_current].length += size;
        m_written += size;
        return true;
    }

    bool finishWriting()
    {
        FileManager::GetInstance().CloseFile(m_out);
        m_in.open(std::filesystem::path(m_path.native()), std::ios::binary);
        return m_in.is_open();
    }

    bool read(std::uint64_t offset, char* data, std::size_t size)
    {
        auto it = m_segments.upper_bound(offset);
        if (it == m_segments.begin()) {
            return false;
        }
        --it;
        if (offset + size > it->first + it->second.length) {
            return false;
        }
        return ReadAt(m_in, it->second.at + (offset - it->first), data, size);
    }

private:
    struct Segment {
        std::uint64_t at = 0;
        std::uint64_t length = 0;
    };
    fs::path m_path;
    FileManager::FileHandle m_out;
    std::ifstream m_in;
    std::map<std::uint64_t, Segment> m_segments;
    std::uint64_t m_current = UINT64_MAX;
    std::uint64_t m_written = 0;
};

// The new file's digests as it is written, its earlier part first: the SHA-1 and, for a signed
// release, the SHA-256, both on one hashing thread.
struct Digests {
    Digests(const fs::path& temporary, std::uint64_t prefix, bool withSha256)
        : pipeline(withSha256 ? std::vector<DigestKind>{DigestKind::Sha1, DigestKind::Sha256}
                              : std::vector<DigestKind>{DigestKind::Sha1})
    {
        if (prefix > 0) {
            (void)pipeline.addFilePrefix(temporary, prefix);
        }
    }
    void add(const char* data, std::size_t size) { pipeline.add(data, size); }
    bool matches(const std::string& expected1, const std::string* expected256)
    {
        const std::vector<std::string> actual = pipeline.finishAll();
        return actual[0] == expected1 && (expected256 == nullptr || actual[1] == *expected256);
    }
    Sha1Pipeline pipeline;
};

} // namespace

DeltaOutcome RebuildFromPlan(const FileInfo& file, const fs::path& localPlace, DeltaPlan& plan,
                             DeltaHostNotes& notes, vodrin::FileDownloadListener& progress,
                             vodrin::TransferPace* pace, const std::string* sha256)
{
    FileManager& files = FileManager::GetInstance();
    const fs::path temporary = vodrin::TemporaryPathFor(localPlace);
    const std::uint64_t size = static_cast<std::uint64_t>(file.size);
    const std::string name = PrintableNarrow(file.name);
    vodrin::RangeFetcher fetcher(plan.host, plan.remotePath, size);
    fetcher.setListener(&progress);
    fetcher.setPace(pace);

    // The missing ranges first, into the side file: the network never waits for a local read.
    fs::path sidePath = temporary;
    sidePath += kSideSuffix;
    SideFile side(sidePath);
    if (!side.open()) {
        LogLine(kOpenOutputFailed, NarrowFromPath(temporary) + kSideSuffix);
        return DeltaOutcome::LocalFailed;
    }
    // A host that answers with the whole file: that is the download, already under way.
    FileManager::FileHandle whole;
    std::unique_ptr<Digests> wholeDigests;
    bool wholeFailed = false;
    const vodrin::RangeFetcher::Sink sink = [&](std::uint64_t offset, const char* data, std::size_t count) {
        if (!fetcher.answeringWhole()) {
            return side.store(offset, data, count);
        }
        if (!whole) {
            whole = files.OpenForWrite(temporary, false);
            wholeDigests = std::make_unique<Digests>(temporary, 0, sha256 != nullptr);
            if (!whole) {
                wholeFailed = true;
                return false;
            }
        }
        wholeDigests->add(data, count);
        return files.WriteAll(*whole, data, static_cast<std::int64_t>(count));
    };
    for (std::size_t next = 0; next < plan.ranges.size();) {
        const std::size_t batch = notes.singleRangesOnly(plan.host)
                                      ? 1
                                      : std::min(vodrin::kRangesPerRequest, plan.ranges.size() - next);
        const std::vector<ByteRange> asked(plan.ranges.begin() + static_cast<std::ptrdiff_t>(next),
                                           plan.ranges.begin() + static_cast<std::ptrdiff_t>(next + batch));
        std::size_t done = 0;
        const vodrin::RangeFetchResult result = fetcher.fetch(asked, sink, done);
        switch (result) {
        case vodrin::RangeFetchResult::Done:
            next += batch;
            continue;
        case vodrin::RangeFetchResult::SingleOnly:
            if (batch == 1) {
                // Never answered by a well-behaved host for one range: nothing more to try here.
                LogLine(kRangesFailed, name, fetcher.why());
                return DeltaOutcome::HostFailed;
            }
            notes.setSingleRangesOnly(plan.host);
            LogLine(kSingleRanges, PrintableNarrow(plan.host), fetcher.why());
            next += done;
            continue;
        case vodrin::RangeFetchResult::WholeFile: {
            files.CloseFile(whole);
            if (wholeDigests && wholeDigests->matches(file.sha1, sha256)) {
                LogLine(kDeltaDone.str() + name, kReused.str() + "0", kFetched.str() + std::to_string(size));
                return DeltaOutcome::Done;
            }
            // The host's whole file is wrong: the host has failed for this file.
            LogLine(kRebuildWrong, name);
            (void)files.RemoveFile(temporary, true);
            return DeltaOutcome::HostFailed;
        }
        case vodrin::RangeFetchResult::HostFailed:
            files.CloseFile(whole);
            LogLine(kRangesFailed, name, fetcher.why());
            if (fetcher.answeringWhole()) {
                (void)files.RemoveFile(temporary, true);
            }
            return DeltaOutcome::HostFailed;
        case vodrin::RangeFetchResult::LocalFailed:
            files.CloseFile(whole);
            LogLine(kWriteFailed);
            (void)wholeFailed;
            return DeltaOutcome::LocalFailed;
        }
    }
    if (!side.finishWriting()) {
        return DeltaOutcome::LocalFailed;
    }

    // Then the new file in order, from local data only.
    const std::uint64_t prefix = plan.offsets[plan.keptChunks];
    boost::system::error_code error;
    if (files.IsFile(temporary) && fs::file_size(temporary, error) != prefix) {
        fs::resize_file(temporary, prefix, error);
    }
    // The kept prefix is hashed before the file is opened for writing: on Windows the writer shares
    // it with no one.
    Digests digests(temporary, prefix, sha256 != nullptr);
    FileManager::FileHandle out = files.OpenForWrite(temporary, prefix > 0);
    if (!out) {
        LogLine(kOpenOutputFailed, NarrowFromPath(temporary));
        return DeltaOutcome::LocalFailed;
    }
    std::vector<std::unique_ptr<std::ifstream>> sources;
    for (const fs::path& source : plan.sources) {
        sources.push_back(std::make_unique<std::ifstream>(OpenToRead(source)));
    }
    std::uint64_t reused = 0;
    std::uint64_t fetched = plan.fetchBytes;
    std::vector<char> buffer;
    for (std::size_t i = plan.keptChunks; i < plan.map.chunks.size(); ++i) {
        // A pool that stops interrupts its fetches here as at their stored pieces.
        boost::this_thread::interruption_point();
        const ChunkEntry& chunk = plan.map.chunks[i];
        buffer.resize(chunk.length);
        const Place& place = plan.places[i];
        bool right = false;
        if (place.source >= 0) {
            right = ReadAt(*sources[static_cast<std::size_t>(place.source)], place.offset, buffer.data(),
                           buffer.size()) &&
                    ChunkHash(buffer.data(), buffer.size()) == chunk.hash;
            if (right) {
                reused += chunk.length;
            } else {
                // The local file changed since it was chunked: this chunk alone comes from the host.
                std::size_t done = 0;
                const ByteRange range{plan.offsets[i], plan.offsets[i + 1] - 1};
                const auto result = fetcher.fetch(
                    {range},
                    [&](std::uint64_t offset, const char* data, std::size_t n) {
                        if (fetcher.answeringWhole() || offset < range.first || offset + n > range.last + 1) {
                            return false;
                        }
                        std::copy(data, data + n,
                                  buffer.begin() + static_cast<std::ptrdiff_t>(offset - range.first));
                        return true;
                    },
                    done);
                if (result != vodrin::RangeFetchResult::Done) {
                    files.CloseFile(out);
                    LogLine(kRangesFailed, name, fetcher.why());
                    return DeltaOutcome::HostFailed;
                }
                fetched += chunk.length;
                right = ChunkHash(buffer.data(), buffer.size()) == chunk.hash;
            }
        } else {
            right = side.read(plan.offsets[i], buffer.data(), buffer.size()) &&
                    ChunkHash(buffer.data(), buffer.size()) == chunk.hash;
        }
        if (!right) {
            // The host's bytes are not the map's: the map or the host lies. What was written
            // may be wrong too.
            files.CloseFile(out);
            LogLine(kChunkWrong, name, std::to_string(plan.offsets[i]));
            (void)files.RemoveFile(temporary, true);
            return DeltaOutcome::Whole;
        }
        digests.add(buffer.data(), buffer.size());
        if (!files.WriteAll(*out, buffer.data(), static_cast<std::int64_t>(buffer.size()))) {
            files.CloseFile(out);
            LogLine(kWriteFailed);
            return DeltaOutcome::LocalFailed;
        }
    }
    files.CloseFile(out);
    if (!digests.matches(file.sha1, sha256)) {
        LogLine(kRebuildWrong, name);
        (void)files.RemoveFile(temporary, true);
        return DeltaOutcome::Whole;
    }
    LogLine(kDeltaDone.str() + name, kReused.str() + std::to_string(reused + prefix),
            kFetched.str() + std::to_string(fetched));
    return DeltaOutcome::Done;
}
