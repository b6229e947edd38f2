/*
 * Keeps, per host, what a version server offered and the release it last named, as a map held
 * between load and save. load rebuilds the map from the file, dropping any line ParseLine refuses
 * and stopping once kHostsKept hosts are held. remember and forget change only the map and set
 * m_changed. save turns the map back into lines through Compose, in the same "host offer=a,b
 * release=N" form ParseLine reads, and writes the file only while m_changed is set.
 */
#include "update/ServerOffers.hpp"

#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/ServiceExtension.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <sstream>
#include <vector>

namespace fs = boost::filesystem;

namespace {

const GbkText kNotSaved{"保存版本服务器信息失败:"};

const std::string kOfferField = "offer=";
const std::string kReleaseField = "release=";
// A launcher meets two built-in hosts and whatever test.cfg named over the years.
constexpr std::size_t kHostsKept = 16;
constexpr std::size_t kHostLimit = 255;
constexpr std::uintmax_t kFileLimit = 64 * 1024;

bool StartsWith(const std::string& text, const std::string& prefix)
{
    // A text shorter than the prefix compares unequal, so it yields false rather than reading past
    // the end.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "hello,report": capability words of the offer's own alphabet.
bool ParseCapabilities(const std::string& text, std::set<std::string>& capabilities)
{
    ServiceOffer offer;
    std::string words = text;
    std::replace(words.begin(), words.end(), ',', ' ');
    // The comma list is handed to ParseOffer as the words after kOfferPrefix and a fixed " 1 ", so
    // the offer's own rules decide which words count: "hello,report" is parsed as kOfferPrefix + "
    // 1 hello report".
    if (!ParseOffer(kOfferPrefix + " 1 " + words, offer)) {
        return false;
    }
    capabilities = offer.capabilities;
    // An empty capability set counts as unreadable, which drops the whole line.
    return !capabilities.empty();
}

bool ParseLine(const std::string& line, std::string& host, ServerOffer& offer)
{
    std::istringstream words(line);
    // The first word is the host; a host that could never be written back drops the line.
    if (!(words >> host) || !ServerOffers::IsKeptHost(host)) {
        return false;
    }
    std::string word;
    while (words >> word) {
        if (StartsWith(word, kOfferField)) {
            if (!ParseCapabilities(word.substr(kOfferField.size()), offer.capabilities)) {
                return false;
            }
        } else if (StartsWith(word, kReleaseField)) {
            std::uint64_t release = 0;
            // A release field that is not a decimal number drops the whole line, not just that
            // field.
            if (!ParseDecimal(word.substr(kReleaseField.size()), release)) {
                return false;
            }
            offer.release = release;
        }
        // Fields of later launchers are passed over.
    }
    // A line needs capabilities; a release alone is not kept. A second offer= field replaces the
    // first.
    return !offer.capabilities.empty();
}

std::string Compose(const std::map<std::string, ServerOffer>& offers)
{
    std::string text;
    for (const auto& [host, offer] : offers) {
        std::string capabilities;
        for (const std::string& capability : offer.capabilities) {
            // The set is already sorted, so {"report","hello"} is written as "hello,report", with
            // no trailing comma.
            capabilities += (capabilities.empty() ? "" : ",") + capability;
        }
        text += host + " " + kOfferField + capabilities;
        // An unset release writes no field, and load then leaves release empty.
        if (offer.release) {
            text += " " + kReleaseField + std::to_string(*offer.release);
        }
        text += "\n";
    }
    return text;
}

} // namespace

void ServerOffers::load()
{
    // Cleared first, so a missing file leaves no offers from an earlier load.
    m_offers.clear();
    m_changed = false;
    std::string text;
    if (!FileManager::ReadSmallFile(kVersionServersPath, kFileLimit, text)) {
        return;
    }
    std::istringstream lines(text);
    std::string line;
    // The limit counts distinct hosts: a repeated host replaces its earlier line without raising
    // the count, and lines after the sixteenth host are not read.
    while (std::getline(lines, line) && m_offers.size() < kHostsKept) {
        std::string host;
        ServerOffer offer;
        if (ParseLine(line, host, offer)) {
            m_offers[host] = std::move(offer);
        }
    }
}

bool ServerOffers::save()
{
    if (!m_changed) {
        return true;
    }
    const std::string text = Compose(m_offers);
    if (!FileManager::ReplaceSmallFile(kVersionServersPath, text)) {
        LogLine(kNotSaved, NarrowFromPath(kVersionServersPath));
        return false;
    }
    // On failure m_changed stays set, so a later save tries again.
    m_changed = false;
    return true;
}

const ServerOffer* ServerOffers::find(const std::string& host) const
{
    const auto found = m_offers.find(host);
    return found == m_offers.end() ? nullptr : &found->second;
}

bool ServerOffers::IsKeptHost(const std::string& host)
{
    // Spaces (0x20), DEL and every byte outside printable ASCII are refused, whether char is
    // signed or not, as is any host over 255 characters.
    return !host.empty() && host.size() <= kHostLimit &&
           std::all_of(host.begin(), host.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

void ServerOffers::remember(const std::string& host, const ServerOffer& offer)
{
    // An offer without capabilities is not stored; load would drop its line anyway.
    if (!IsKeptHost(host) || offer.capabilities.empty()) {
        return;
    }
    const auto found = m_offers.find(host);
    // An identical record leaves m_changed alone, so save does not rewrite the file.
    if (found != m_offers.end() && found->second.capabilities == offer.capabilities &&
        found->second.release == offer.release) {
        return;
    }
    if (found == m_offers.end() && m_offers.size() >= kHostsKept) {
        // The entry erased is the first in map order, the alphabetically smallest host, not the
        // oldest.
        m_offers.erase(m_offers.begin()); // room for the host in use; the other is met anew if it comes back
    }
    m_offers[host] = offer;
    m_changed = true;
}

void ServerOffers::forget(const std::string& host)
{
    // Only an erased host marks a change; forgetting an unknown host keeps the earlier flag.
    m_changed = m_offers.erase(host) != 0 || m_changed;
}
