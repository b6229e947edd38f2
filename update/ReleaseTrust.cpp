#include "update/ReleaseTrust.hpp"

#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>

#include <sstream>


namespace fs = boost::filesystem;

namespace {

const GbkText kKeyFileInvalid{"发布公钥文件无效,无法校验发布:"};
const GbkText kBuiltInKeyInvalid{"程序内置的发布公钥无效,无法校验发布"};
const GbkText kStateNotWritten{"保存发布状态失败:"};

// Both the key file and the state are a line or three.
constexpr std::uintmax_t kSmallFileLimit = 4096;

// "sequence N", "key KEY", "anchor KEY" and "release DIGEST", one per line (a state written
// before releases were told apart has no "release"). The moved-to key counts only while the
// configured key is the one it was reached from.
void ReadState(ReleaseTrust& trust)
{
    std::string text;
    if (!FileManager::ReadSmallFile(kReleaseStatePath, kSmallFileLimit, text)) {
        return;
    }
    std::istringstream lines(text);
    std::string sequence;
    std::string key;
    std::string anchor;
    std::string release;
    std::string word;
    std::string value;
    while (lines >> word >> value) {
        if (word == "sequence") {
            sequence = value;
        } else if (word == "key") {
            key = value;
        } else if (word == "anchor") {
            anchor = value;
        } else if (word == "release") {
            release = value;
        }
    }
    ReleaseKey current;
    ReleaseKey from;
    std::uint64_t accepted = 0;
    if (!ParseReleaseSequence(sequence, accepted) || !ParseReleaseKeyText(key, current) ||
        !ParseReleaseKeyText(anchor, from)) {
        return;
    }
    trust.acceptedSequence = accepted;
    trust.acceptedRelease = release;
    if (from == trust.configured) {
        trust.current = current;
    }
}

} // namespace

bool LoadReleaseTrust(ReleaseTrust& trust)
{
    trust = ReleaseTrust();
    if (!kBuiltInReleaseKey.empty()) {
        if (!ParseReleaseKeyText(kBuiltInReleaseKey, trust.configured)) {
            LogLine(kBuiltInKeyInvalid);
            return false;
        }
    } else {
        boost::system::error_code ec;
        if (!fs::exists(fs::symlink_status(kReleaseKeyFileName, ec))) {
            return true;
        }
        std::string text;
        if (!FileManager::ReadSmallFile(kReleaseKeyFileName, kSmallFileLimit, text) ||
            !ParseReleaseKeyText(text, trust.configured)) {
            LogLine(kKeyFileInvalid, NarrowFromPath(kReleaseKeyFileName));
            return false;
        }
    }
    trust.signedReleases = true;
    trust.current = trust.configured;
    ReadState(trust);
    return true;
}

bool RecordAcceptedRelease(const ReleaseTrust& trust, const SignedRelease& release)
{
    const std::string text = "sequence " + std::to_string(release.sequence) + "\nkey " +
                             ReleaseKeyText(release.nextKey.value_or(trust.current)) + "\nanchor " +
                             ReleaseKeyText(trust.configured) + "\nrelease " + SignedPartDigest(release) + "\n";
    std::string recorded;
    if (FileManager::ReadSmallFile(kReleaseStatePath, kSmallFileLimit, recorded) && recorded == text) {
        return true; // the same release again: nothing to sync to the disk
    }
    const fs::path temporary = kReleaseStatePath.string() + ".tmp";
    FileManager& files = FileManager::GetInstance();
    FileManager::FileHandle file = files.OpenForWrite(temporary, false);
    bool written = file && files.WriteAll(*file, text.data(), static_cast<int64_t>(text.size())) &&
                   files.SyncFile(*file);
    files.CloseFile(file);
    boost::system::error_code ec;
    if (written) {
        fs::rename(temporary, kReleaseStatePath, ec);
        written = !ec;
    }
    if (!written) {
        (void)files.RemoveFile(temporary, true);
        LogLine(kStateNotWritten, NarrowFromPath(kReleaseStatePath));
    }
    return written;
}
