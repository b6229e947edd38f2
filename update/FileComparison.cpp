#include "update/Steps.hpp"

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
    if (file.name.empty()) {
        return group.saveDir;
    }
    // The path join adds a separator only where saveDir does not end in one, and none at all
    // to an empty saveDir.
    return group.saveDir / PathFromNarrow(file.name);
}

bool NeedsUpdate(const fs::path& localPath, const std::string& expectedSha1)
{
    if (!FileManager::GetInstance().IsFile(localPath)) {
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
        (void)context.pendingUpdates.emplace(file->name, std::make_shared<UpdateFileInfo>(UpdateFileInfo{file, group}));
        // The manifest's sign is kept; the sum wraps as unsigned arithmetic does.
        context.totalBytes += static_cast<std::uint64_t>(file->size);
    }
}
