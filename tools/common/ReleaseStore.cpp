/*
 * Reads, writes and lists the release directory's small text files. A release number is written as
 * a zero-padded name: ReleaseFolderName makes that name, and ParseReleaseNumber accepts a name
 * only when ReleaseFolderName would write it back the same way, so each number has one name.
 * Release records and channel states are "word value" lines read through ReadWordLines under a
 * size cap and written through ReplaceFileAtomically. ListReleases merges the folders of releases/
 * with the manifests of history/, and NextReleaseNumber counts on from the highest.
 */
#include "tools/common/ReleaseStore.hpp"

#include "support/FileManager.hpp"
#include "support/ServiceExtension.hpp"
#include "support/platform/NativeFile.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

// Fewest digits in a release name: ReleaseFolderName pads up to it and ParseReleaseNumber refuses
// shorter stems.
constexpr std::size_t kNumberWidth = 6;
// A record or a channel's state is a line or two.
constexpr std::uintmax_t kStateLimit = 4096;
const std::string kHistoryExtension = ".cfg";

// A release number as a folder or file stem writes it: at least six digits, zero-padded, no
// more padding than that.
bool ParseReleaseNumber(const std::string& stem, std::uint64_t& number)
{
    if (stem.size() < kNumberWidth || stem.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const std::size_t first = stem.find_first_not_of('0');
    // "000012" passes (first is 4, length 6) and parses as 12; "0000123" fails for padding beyond
    // six digits; "000000" has no nonzero digit, so release 0 never appears in a listing.
    if (first == std::string::npos || (stem.size() > kNumberWidth && first != 0)) {
        return false;
    }
    // The round trip through ReleaseFolderName confirms that the parsed number writes back to
    // exactly this stem.
    return ParseDecimal(std::string_view(stem).substr(first), number) && ReleaseFolderName(number) == stem;
}

// "word value" lines; a word given twice keeps the later value. False for any other line.
bool ReadWordLines(const fs::path& path, std::vector<std::pair<std::string, std::string>>& lines)
{
    std::string text;
    if (!FileManager::ReadSmallFile(path, kStateLimit, text)) {
        return false;
    }
    // Lines are appended to what the caller passed in, so callers start with an empty vector.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        // One malformed line fails the whole file: an empty line, no blank, a leading blank, or
        // nothing after the blank. Only the first blank splits, so a value may hold more blanks. A
        // single trailing newline is fine, since getline yields no empty last line for it.
        if (line.empty() || space == std::string::npos || space == 0 || space + 1 == line.size()) {
            return false;
        }
        lines.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return true;
}

} // namespace

std::string ReleaseFolderName(std::uint64_t number)
{
    std::string digits = std::to_string(number);
    if (digits.size() < kNumberWidth) {
        digits.insert(0, kNumberWidth - digits.size(), '0');
    }
    return digits;
}

fs::path ReleaseFolder(const fs::path& out, std::uint64_t number)
{
    return out / kReleasesDir / ReleaseFolderName(number);
}

std::vector<std::uint64_t> ListReleases(const fs::path& out)
{
    std::vector<std::uint64_t> numbers;
    // Errors go into failed rather than being thrown: a missing releases/ yields nothing, and an
    // error partway through ends the scan with the numbers found so far.
    boost::system::error_code failed;
    for (fs::directory_iterator it(out / kReleasesDir, failed), end; !failed && it != end;
         it.increment(failed)) {
        std::uint64_t number = 0;
        // symlink_status does not follow links, so a link named like a release is not counted.
        if (ParseReleaseNumber(it->path().filename().string(), number) &&
            fs::is_directory(it->symlink_status(failed))) {
            numbers.push_back(number);
        }
    }
    // Cleared so that a missing releases/ does not also stop the scan of history/.
    failed.clear();
    for (fs::directory_iterator it(out / kHistoryDir, failed), end; !failed && it != end;
         it.increment(failed)) {
        std::uint64_t number = 0;
        if (it->path().extension() == kHistoryExtension &&
            ParseReleaseNumber(it->path().stem().string(), number) &&
            fs::is_regular_file(it->symlink_status(failed))) {
            numbers.push_back(number);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    // A number present both as a folder and as a history manifest is listed once.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

std::uint64_t NextReleaseNumber(const fs::path& out)
{
    const std::vector<std::uint64_t> numbers = ListReleases(out);
    // Releases 3 and 7 give 8; gaps are never filled.
    return numbers.empty() ? 1 : numbers.back() + 1;
}

bool ReadReleaseRecord(const fs::path& out, std::uint64_t number, ReleaseRecord& record)
{
    std::vector<std::pair<std::string, std::string>> lines;
    // The record sits beside its folder, for example releases/000012.release.
    if (!ReadWordLines(out / kReleasesDir / (ReleaseFolderName(number) + kReleaseRecordExtension), lines)) {
        return false;
    }
    ReleaseRecord read;
    read.number = number;
    for (const auto& [word, value] : lines) {
        std::uint64_t sequence = 0;
        if (word == "channel" && IsChannelName(value)) {
            read.channel = value;
        } else if (word == "sequence" && ParseDecimal(value, sequence)) {
            read.sequence = sequence;
        } else {
            // An unknown word or an unreadable value makes the whole record unreadable instead of
            // being skipped.
            return false;
        }
    }
    // Without a channel line the record is refused; the sequence line may be absent.
    if (read.channel.empty()) {
        return false;
    }
    record = std::move(read);
    return true;
}

bool WriteReleaseRecord(const fs::path& out, const ReleaseRecord& record, std::string& error)
{
    std::string text = "channel " + record.channel + "\n";
    // Written only when set, so reading the record back gives the same empty or filled sequence.
    if (record.sequence) {
        text += "sequence " + std::to_string(*record.sequence) + "\n";
    }
    return ReplaceFileAtomically(
        out / kReleasesDir / (ReleaseFolderName(record.number) + kReleaseRecordExtension), text, error);
}

bool ReadChannel(const fs::path& out, const std::string& name, ChannelState& state)
{
    std::vector<std::pair<std::string, std::string>> lines;
    // The name is checked before it becomes a path, so it stays one file inside channels/.
    if (!IsChannelName(name) || !ReadWordLines(out / kChannelsDir / name, lines)) {
        return false;
    }
    ChannelState read;
    read.name = name;
    for (const auto& [word, value] : lines) {
        // Without a release line the state keeps release 0.
        if (word == "release" && ParseDecimal(value, read.release)) {
            continue;
        }
        const bool digest =
            value.size() == 64 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
        if (word == "key-sha256" && digest) {
            read.keyDigest = value;
            continue;
        }
        return false;
    }
    state = std::move(read);
    return true;
}

bool WriteChannel(const fs::path& out, const ChannelState& state, std::string& error)
{
    if (!IsChannelName(state.name)) {
        error = "\"" + state.name + "\" is not a channel name (1 to 32 of a-z, 0-9, - and _)";
        return false;
    }
    std::string text = "release " + std::to_string(state.release) + "\n";
    if (!state.keyDigest.empty()) {
        text += "key-sha256 " + state.keyDigest + "\n";
    }
    return ReplaceFileAtomically(out / kChannelsDir / state.name, text, error);
}

std::vector<ChannelState> ListChannels(const fs::path& out)
{
    std::vector<ChannelState> channels;
    boost::system::error_code failed;
    for (fs::directory_iterator it(out / kChannelsDir, failed), end; !failed && it != end;
         it.increment(failed)) {
        ChannelState state;
        // Files with names IsChannelName refuses, or with contents out of form, are skipped
        // silently.
        if (fs::is_regular_file(it->symlink_status(failed)) &&
            ReadChannel(out, it->path().filename().string(), state)) {
            channels.push_back(std::move(state));
        }
    }
    // Sorted by name, so the order does not depend on how the system lists the folder.
    std::sort(channels.begin(), channels.end(),
              [](const ChannelState& a, const ChannelState& b) { return a.name < b.name; });
    return channels;
}

bool ReplaceFileAtomically(const fs::path& path, const std::string& bytes, std::string& error)
{
    boost::system::error_code failed;
    // The result is ignored here; a folder that could not be made shows up as a failure of the
    // write below.
    fs::create_directories(path.parent_path(), failed);
    if (!FileManager::ReplaceSmallFile(path, bytes) ||
        !FileManager::GetInstance().SyncDirectory(path.parent_path())) {
        error = "cannot write " + path.string() + ": " + LastErrorText();
        return false;
    }
    return true;
}
