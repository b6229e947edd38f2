/*
 * Returns the kept installation id, or makes a new one from OpenSSL's random bytes and writes it
 * back when the file is absent or does not hold an id; an id that could not be made or written
 * gives an empty result.
 */
#include "update/InstallationId.hpp"

#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/ServiceExtension.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <openssl/rand.h>

namespace fs = boost::filesystem;

namespace {

const GbkText kIdMade{"安装标识缺失或无效,已生成新的标识:"};
const GbkText kIdNotKept{"安装标识无法保存,本次运行不发送安装标识:"};

// The file is the id and its line end; anything longer is not one.
constexpr std::uintmax_t kIdFileLimit = kInstallationIdDigits + 1;

bool MakeId(std::string& id)
{
    // Each byte gives two hex digits, so half the digit count fills the id; RAND_bytes returning
    // anything but 1 means no id.
    unsigned char bytes[kInstallationIdDigits / 2];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    id.clear();
    for (const unsigned char byte : bytes) {
        id += kHex[byte >> 4];
        id += kHex[byte & 0x0F];
    }
    return true;
}

bool KeepId(const std::string& id)
{
    return FileManager::ReplaceSmallFile(kInstallationIdPath, id + "\n");
}

} // namespace

std::string LoadInstallationId()
{
    std::string text;
    // Only text of exactly the digits plus a final line end passes; a shorter file falls through
    // to making a new id.
    if (FileManager::ReadSmallFile(kInstallationIdPath, kIdFileLimit, text) && text.size() == kIdFileLimit &&
        text.back() == '\n' && IsInstallationId(std::string_view(text).substr(0, kInstallationIdDigits))) {
        return text.substr(0, kInstallationIdDigits);
    }
    std::string id;
    if (!MakeId(id) || !KeepId(id)) {
        LogLine(kIdNotKept, NarrowFromPath(kInstallationIdPath));
        return std::string();
    }
    LogLine(kIdMade, NarrowFromPath(kInstallationIdPath));
    return id;
}
