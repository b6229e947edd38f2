#include "update/ConfigFiles.hpp"
#include "update/Steps.hpp"

#include "support/Confinement.hpp"
#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <ctime>
#include <stdexcept>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

// One line per order acted on, so that an operator can tell what a release removed.
const GbkText kDeleted{"删除指令已执行:"};
const GbkText kNothingToDelete{"删除指令的目标不存在:"};
const GbkText kDeleteFailed{"删除指令执行失败:"};
const GbkText kDeleteRefused{"删除指令被拒绝:"};

// A missing or unreadable file counts as empty: the orders are the server's business, and a
// broken list must not stop the launcher from updating.
FlatConfig ReadFlatConfigOrEmpty(const fs::path& path)
{
    if (!FileManager::GetInstance().IsFile(path)) {
        return {};
    }
    try {
        ScopedUserLocale userLocale;
        return ReadFlatConfig(path);
    } catch (const pt::ptree_error&) {
        return {};
    }
}

// Removes a file or a whole directory tree below the game directory. A link is removed itself,
// never followed, so an order cannot reach through it to files elsewhere; an order that is not
// confined to the game directory is refused and logged. False only for a refused order: a
// target that is missing or cannot be deleted counts as carried out.
bool DeleteTarget(const std::string& key)
{
    fs::path target;
    NameFault fault = NameFault::None;
    if (!ConfinePath(key, NameUse::Target, target, fault)) {
        LogRefusedName(key, fault);
        LogLine(kDeleteRefused, PrintableNarrow(key));
        return false;
    }
    boost::system::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec || !fs::exists(status)) {
        LogLine(kNothingToDelete, PrintableNarrow(key));
        return true;
    }
    bool removed = false;
    if (fs::is_directory(status)) {
        removed = FileManager::GetInstance().RemoveTree(target);
    } else {
        removed = FileManager::GetInstance().RemoveFile(target, false);
    }
    if (removed) {
        LogLine(kDeleted, PrintableNarrow(key));
    } else {
        LogLine(kDeleteFailed, PrintableNarrow(key));
    }
    return true;
}

} // namespace

std::string MakeDeleteStamp()
{
    return LocalTimeStamp(CurrentUnixSeconds());
}

void ProcessDeleteConfig()
{
    FlatConfig record = ReadFlatConfigOrEmpty(kUpdaterDir / kDeleteRecordFileName);
    const FlatConfig orders = ReadFlatConfigOrEmpty(kUpdaterDir / kDeleteConfigFileName);

    bool changed = false;
    for (const auto& [key, stamp] : orders) {
        if (stamp.empty()) {
            (void)DeleteTarget(key);
            continue;
        }
        const auto recorded = record.find(key);
        // Byte order of the stamps is their order in time; an equal stamp is carried out again.
        // A refused order is not recorded as done.
        if ((recorded == record.end() || stamp >= recorded->second) && DeleteTarget(key)) {
            changed = true;
            record[key] = MakeDeleteStamp();
        }
    }

    if (changed) {
        try {
            ScopedUserLocale userLocale;
            WriteDeleteRecord(record);
        } catch (const pt::ptree_error&) {
            // The orders were carried out; without a record they run again at the next list.
        }
    }
}
