#include "update/Steps.hpp"

#include "support/Confinement.hpp"
#include "support/FileDigest.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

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

bool NeedsUpdate(const fs::path& localPath, const std::string& expectedSha1)
{
    // Only a regular file is read: a FIFO or a device would block or never end. Anything else
    // at the place is replaced like a missing file.
    if (!FileManager::GetInstance().IsRegularFile(localPath)) {
        LogLine(NarrowFromPath(localPath), kMissing);
        return true;
    }
    const std::string localSha1 = ComputeFileSha1(localPath);
    if (localSha1 == expectedSha1) {
        return false;
    }
    LogLine(NarrowFromPath(localPath), localSha1, kDigestMismatch.str() + expectedSha1);
    return true;
}

void CompareFiles(UpdateContext& context)
{
    context.totalBytes = 0;
    context.doneBytes = 0;
    const std::shared_ptr<FileGroup> group = context.fileGroup;
    for (const std::shared_ptr<FileInfo>& file : group->files) {
        if (!NeedsUpdate(LocalPlace(*group, *file), file->sha1)) {
            continue;
        }
        // An entry left over from an earlier pass, or a name listed twice, keeps its place.
        (void)context.pendingUpdates.emplace(file->name,
                                             std::make_shared<UpdateFileInfo>(UpdateFileInfo{file, group}));
        // The manifest's sign is kept; the sum wraps as unsigned arithmetic does.
        context.totalBytes += static_cast<std::uint64_t>(file->size);
    }
}
