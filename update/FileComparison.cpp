#include "update/Steps.hpp"

#include "support/Confinement.hpp"
#include "support/FileDigest.hpp"
#include "support/LocalDigests.hpp"
#include "support/Log.hpp"
#include "support/ParallelFor.hpp"
#include "support/Text.hpp"

#include <vector>

namespace fs = boost::filesystem;

namespace {

const GbkText kMissing{"不存在，加入更新列表"};
const GbkText kDigestMismatch{"校验失败，加入更新列表:服务器sha1:"};

} // namespace

fs::path LocalPlace(const FileGroup& group, const FileInfo& file)
{
    // The confined form, not the name as written: "a/b/../c" must not pass through "b", which
    // could be a link that leads elsewhere. The manifest reader refused every name that does
    // not confine; one that still gets here is left at saveDir, a directory no download opens.
    fs::path relative;
    NameFault fault = NameFault::None;
    if (!ConfineName(file.name, NameUse::File, relative, fault)) {
        return group.saveDir;
    }
    // The path join adds a separator only where saveDir does not end in one, and none at all
    // to an empty saveDir.
    return group.saveDir / relative;
}

namespace {

enum class Finding { Current, Missing, Differs };

struct Check {
    Finding finding = Finding::Missing;
    std::string localSha1; // when it differs
};

Check CheckLocalFile(const fs::path& localPath, const std::string& expectedSha1, LocalDigests* cache,
                     bool trustCache)
{
    // Only a regular file is read: a FIFO or a device would block or never end. Anything else
    // at the place is replaced like a missing file.
    Check check;
    std::string localSha1;
    if (!HashLocalFile(localPath, cache, trustCache, localSha1)) {
        return check;
    }
    if (localSha1 == expectedSha1) {
        check.finding = Finding::Current;
        return check;
    }
    check.finding = Finding::Differs;
    check.localSha1 = std::move(localSha1);
    return check;
}

void LogCheck(const fs::path& localPath, const std::string& expectedSha1, const Check& check)
{
    if (check.finding == Finding::Missing) {
        LogLine(NarrowFromPath(localPath), kMissing);
    } else if (check.finding == Finding::Differs) {
        LogLine(NarrowFromPath(localPath), check.localSha1, kDigestMismatch.str() + expectedSha1);
    }
}

} // namespace

bool NeedsUpdate(const fs::path& localPath, const std::string& expectedSha1)
{
    const Check check = CheckLocalFile(localPath, expectedSha1, nullptr, false);
    LogCheck(localPath, expectedSha1, check);
    return check.finding != Finding::Current;
}

void CompareFiles(UpdateContext& context)
{
    context.totalBytes = 0;
    context.doneBytes = 0;
    const std::shared_ptr<FileGroup> group = context.fileGroup;
    if (!context.localDigests) {
        context.localDigests = std::make_shared<LocalDigests>();
    }
    LocalDigests* const cache = context.localDigests.get();
    const bool trustCache = !context.verifyAll;

    // Every core reads and hashes; the findings are then logged and collected in list order, so
    // the log and the pending map come out as from one file at a time.
    const std::vector<std::shared_ptr<FileInfo>>& files = group->files;
    std::vector<fs::path> places;
    places.reserve(files.size());
    for (const std::shared_ptr<FileInfo>& file : files) {
        places.push_back(LocalPlace(*group, *file));
    }
    std::vector<Check> checks(files.size());
    ParallelFor(files.size(), [&](std::size_t i) {
        checks[i] = CheckLocalFile(places[i], files[i]->sha1, cache, trustCache);
    });
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::shared_ptr<FileInfo>& file = files[i];
        LogCheck(places[i], file->sha1, checks[i]);
        if (checks[i].finding == Finding::Current) {
            continue;
        }
        // An entry left over from an earlier pass, or a name listed twice, keeps its place.
        (void)context.pendingUpdates.emplace(file->name,
                                             std::make_shared<UpdateFileInfo>(UpdateFileInfo{file, group}));
        // The manifest's sign is kept; the sum wraps as unsigned arithmetic does.
        context.totalBytes += static_cast<std::uint64_t>(file->size);
    }
    // Kept for the next run even when this one is cut off before its downloads end.
    (void)cache->save();
}
