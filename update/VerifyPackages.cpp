/*
 * Finds the group's files whose local place has the package extension and compares each package
 * with the files it unpacked, all packages at once. Then, in list order, it logs and counts what
 * each comparison found and unpacks again every package with missing or differing entries.
 * VerifySummary writes the report's counters as one text line.
 */
#include "update/Steps.hpp"

#include "support/Defaults.hpp"
#include "support/Log.hpp"
#include "support/Package.hpp"
#include "support/ParallelFor.hpp"
#include "support/Text.hpp"

#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

const GbkText kEntryMissing{"不存在，重新解压"};
const GbkText kEntryDiffers{"与更新包不一致，重新解压"};
const GbkText kPackageUnreadable{"读取更新包失败:"};
const GbkText kUnpackFailed{"解压文件失败:"};

// One per package; each parallel call writes only its own element, so no lock is needed. read
// stays false until ComparePackage succeeds.
struct PackageCheck {
    fs::path place;
    bool read = false;
    PackageFindings findings;
};

} // namespace

bool IsPackagePlace(const fs::path& localPlace)
{
    // The text from the last "." of the final component, in narrow form.
    const std::string name = NarrowFromPath(localPlace.filename());
    const std::string::size_type dot = name.rfind('.');
    // Only the text from the last dot is compared, byte for byte; a name without a dot is never a
    // package.
    return dot != std::string::npos && name.compare(dot, std::string::npos, kPackageExtension) == 0;
}

bool VerifyPackages(UpdateContext& context)
{
    const FileGroup& group = *context.fileGroup;
    std::vector<PackageCheck> checks;
    for (const std::shared_ptr<FileInfo>& file : group.files) {
        const fs::path place = LocalPlace(group, *file);
        if (IsPackagePlace(place)) {
            checks.push_back(PackageCheck{place, false, {}});
        }
    }
    // Packages are decompressed on every core; what they found is logged and repaired in list
    // order.
    ParallelFor(checks.size(), [&](std::size_t i) {
        std::string error;
        checks[i].read = ComparePackage(group.saveDir, checks[i].place, checks[i].findings, error);
    });

    VerifyReport& report = context.verifyReport;
    bool allRight = true;
    // Serial, so the log lines and report sums follow the order of group.files.
    for (const PackageCheck& check : checks) {
        ++report.packagesChecked;
        const std::string package = NarrowFromPath(check.place);
        // An unreadable package is counted as failed and is not unpacked.
        if (!check.read) {
            LogLine(kPackageUnreadable, package);
            ++report.packagesFailed;
            allRight = false;
            continue;
        }
        const PackageFindings& findings = check.findings;
        report.entriesChecked += findings.entries;
        report.entriesMissing += findings.missing.size();
        report.entriesDiffering += findings.differing.size();
        for (const fs::path& place : findings.missing) {
            LogLine(NarrowFromPath(place), kEntryMissing, package);
        }
        for (const fs::path& place : findings.differing) {
            LogLine(NarrowFromPath(place), kEntryDiffers, package);
        }
        // A package with nothing missing or differing is neither unpacked nor counted in
        // packagesUnpacked.
        if (findings.missing.empty() && findings.differing.empty()) {
            continue;
        }
        // The whole package is unpacked again, which rewrites each of its entries.
        if (!UnpackPackage(group.saveDir, check.place)) {
            LogLine(kUnpackFailed, package);
            ++report.packagesFailed;
            allRight = false;
            continue;
        }
        ++report.packagesUnpacked;
    }
    // False only when some package could not be read or unpacked; repaired entries do not count as
    // failures, and a group without packages gives true.
    return allRight;
}

std::string VerifySummary(const VerifyReport& report)
{
    std::string text =
        "校验完成：检查文件 " + std::to_string(report.filesChecked) + " 个，重新下载 " +
        std::to_string(report.filesOutOfDate) + " 个；检查更新包 " + std::to_string(report.packagesChecked) +
        " 个（包内文件 " + std::to_string(report.entriesChecked) + " 个），缺失 " +
        std::to_string(report.entriesMissing) + " 个，不一致 " + std::to_string(report.entriesDiffering) +
        " 个，重新解压 " + std::to_string(report.packagesUnpacked) + " 个包";
    // The failure clause appears only when at least one package failed.
    if (report.packagesFailed > 0) {
        text += "，" + std::to_string(report.packagesFailed) + " 个包无法读取或解压";
    }
    return text;
}
