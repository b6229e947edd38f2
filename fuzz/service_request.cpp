// The version server's request reader: ParseRequest over a stream of requests as one connection
// delivers them, the lookup of every complete request's name in a published directory, the
// hello of the extension read from every request that names it, and the PROXY header a balancer
// may put before the stream.
//
// A request must take exactly its head and announced text, split at its last separator, and be
// judged the same from any prefix that holds its head; a name must never open anything outside
// the published directory, whatever links stand in it. A hello read whole holds only fields in
// their form (a channel that breaks the name rule is the caller's to refuse), and never one over
// the extension's bound. A PROXY header ends at its first line end within its bound, is waited
// for while it may still be one, and names a source of the family it says.

#include "fuzz/FuzzScratch.hpp"

#include "support/Defaults.hpp"
#include "support/ServiceExtension.hpp"
#include "tools/version-server/PublishedFiles.hpp"
#include "tools/version-server/RequestParser.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = boost::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

FileId IdOf(const struct stat& info)
{
    return {info.st_dev, info.st_ino};
}

struct Published {
    std::unique_ptr<PublishedDirectory> directory;
    std::set<FileId> inside; // the root and everything below it
};

// published/ holds files, a directory and links that lead inside and out; secret.txt stands
// beside it.
const Published& GetPublished()
{
    static const Published published = []() {
        const fs::path root = fuzz::Scratch() / "published";
        const fs::path secret = fuzz::Scratch() / "secret.txt";
        fs::create_directories(root / "data");
        fs::create_directories(root / "\xE5\x9C\xB0\xE5\x9B\xBE"); // 地图
        for (const fs::path& file : {root / "files.cfg", root / "data" / "a.pak",
                                     root / "\xE5\x9C\xB0\xE5\x9B\xBE" / "b.pak", secret}) {
            fuzz::WriteBytes(file, reinterpret_cast<const unsigned char*>("x"), 1);
        }
        fs::create_symlink("data/a.pak", root / "inside");
        fs::create_symlink(root / "data" / "a.pak", root / "absolute-inside");
        fs::create_symlink(".", root / "self");
        fs::create_symlink("../secret.txt", root / "outside");
        fs::create_symlink(secret, root / "absolute-outside");
        fs::create_symlink("..", root / "data" / "up");
        fs::create_symlink("../..", root / "data" / "up-up");

        Published made;
        made.directory = std::make_unique<PublishedDirectory>(root);
        struct stat info;
        fuzz::Require(::stat(root.c_str(), &info) == 0, "cannot stat " + root.string());
        made.inside.insert(IdOf(info));
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
            if (::lstat(it->path().c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
                made.inside.insert(IdOf(info));
            }
        }
        return made;
    }();
    return published;
}

void CheckComplete(std::string_view stream, const ParsedRequest& request)
{
    fuzz::Require(request.textLength <= kRequestTextLimit, "a text over the limit was accepted");
    fuzz::Require(request.size == kRequestHeadSize + request.textLength && request.size <= stream.size(),
                  "a complete request of the wrong size");
    const std::string_view text = stream.substr(kRequestHeadSize, request.textLength);
    const bool split = text == request.name + kServiceFieldSeparator + request.digest;
    fuzz::Require(split || (text == request.name && request.digest.empty()),
                  "name and digest do not make the text");
    fuzz::Require(request.digest.find(kServiceFieldSeparator) == std::string::npos,
                  "the digest holds a separator");
    fuzz::Require(split == (text.find(kServiceFieldSeparator) != std::string_view::npos),
                  "split where the text has no separator, or not split where it has one");
}

// A prefix of the stream that holds the head must be judged as the whole stream is, and a
// shorter one must ask for more.
void CheckPrefixes(std::string_view stream, RequestParse whole, const ParsedRequest& request)
{
    const std::size_t end = whole == RequestParse::Complete ? request.size : kRequestHeadSize;
    for (const std::size_t length : {std::size_t(0), kRequestHeadSize - 1, kRequestHeadSize, end - 1}) {
        if (length >= end || length >= stream.size()) {
            continue;
        }
        ParsedRequest part;
        const RequestParse judged = ParseRequest(stream.substr(0, length), part);
        if (length < kRequestHeadSize) {
            fuzz::Require(judged == RequestParse::Incomplete && part.size == kRequestHeadSize,
                          "a prefix shorter than the head was judged");
        } else if (whole == RequestParse::Complete) {
            fuzz::Require(judged == RequestParse::Incomplete && part.size == request.size,
                          "a prefix of a complete request does not ask for the rest of it");
        }
    }
}

void CheckHello(const ParsedRequest& request)
{
    ServiceHello hello;
    const HelloParse judged = ParseHello(request.name, request.digest, hello);
    fuzz::Require((judged == HelloParse::NotHello) == (request.name != kHelloName),
                  "a hello told from another request by anything but its name");
    if (judged != HelloParse::Complete) {
        return;
    }
    fuzz::Require(request.textLength <= kExtensionTextLimit, "a hello over the bound was read");
    fuzz::Require(hello.id.empty() || IsInstallationId(hello.id), "an id out of form was kept");
    fuzz::Require(hello.key.empty() || IsChannelKey(hello.key), "a key out of form was kept");
    fuzz::Require(!(hello.sequence && hello.release), "a hello holding both a sequence and a release");
    fuzz::Require(hello.channel.find(' ') == std::string::npos, "a channel holding a space");
    // A channel that keeps the rule is one path level at most; the server looks every channel up
    // among the ones it read, and this is what keeps a name from being more than a name.
    if (IsChannelName(hello.channel)) {
        fuzz::Require(hello.channel.find_first_of("/\\.:") == std::string::npos,
                      "a channel name that could be a path");
    }
    // What a launcher would compose from it reads back the same.
    std::string composed;
    if (IsChannelName(hello.channel) && ComposeHello(hello, composed)) {
        ServiceHello again;
        const std::string::size_type separator = composed.rfind(kServiceFieldSeparator);
        fuzz::Require(ParseHello(composed.substr(0, separator), composed.substr(separator + 1), again) ==
                              HelloParse::Complete &&
                          again.channel == hello.channel && again.id == hello.id && again.key == hello.key &&
                          again.sequence == hello.sequence && again.release == hello.release,
                      "a composed hello does not read back as itself");
    }
}

// A PROXY header at the front of the stream. Returns how many bytes it takes (0 when there is
// none), and false when the stream is done with.
bool CheckProxyHeader(std::string_view stream, std::size_t& taken)
{
    taken = 0;
    ProxyHeader header;
    const ProxyParse judged = ParseProxyHeader(stream, header);
    const std::string_view window = stream.substr(0, kProxyHeaderLimit);
    switch (judged) {
    case ProxyParse::Malformed:
        fuzz::Require(stream.rfind("PROXY ", 0) != 0 || window.find("\r\n") != std::string_view::npos ||
                          window.size() == kProxyHeaderLimit,
                      "a header that may still be whole was refused");
        return true; // not a header: the stream is read as requests
    case ProxyParse::Incomplete:
        fuzz::Require(window.size() < kProxyHeaderLimit && window.find("\r\n") == std::string_view::npos &&
                          std::string_view("PROXY ").substr(0, window.size()) == window.substr(0, 6),
                      "waits for more of something that is no header");
        return false;
    case ProxyParse::Complete:
        break;
    }
    fuzz::Require(header.size >= 8 && header.size <= kProxyHeaderLimit && stream.rfind("PROXY ", 0) == 0 &&
                      stream.substr(0, header.size).find("\r\n") == header.size - 2,
                  "a header that does not end at its first line end");
    if (header.known) {
        const std::string_view family = stream.substr(6, 4);
        fuzz::Require((family == "TCP4" && header.source.is_v4()) ||
                          (family == "TCP6" && header.source.is_v6()),
                      "a source of another family than the header says");
    } else {
        fuzz::Require(stream.rfind("PROXY UNKNOWN", 0) == 0,
                      "an unknown source from a header that names one");
    }
    // Every shorter piece of it is waited on.
    for (const std::size_t length : {std::size_t(0), std::size_t(6), header.size - 1}) {
        ProxyHeader part;
        fuzz::Require(ParseProxyHeader(stream.substr(0, length), part) == ProxyParse::Incomplete,
                      "a piece of a header was not waited on");
    }
    taken = header.size;
    return true;
}

void CheckLookup(const Published& published, const std::string& name)
{
    (void)NameForLog(name);
    const PublishedDirectory::Opened opened = published.directory->open(name);
    if (opened.fd < 0) {
        return;
    }
    struct stat info;
    const bool known = ::fstat(opened.fd, &info) == 0 && published.inside.count(IdOf(info)) == 1;
    ::close(opened.fd);
    fuzz::Require(known,
                  "the name \"" + NameForLog(name) + "\" opened something outside the published directory");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Published& published = GetPublished();
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    std::size_t header = 0;
    if (!CheckProxyHeader(stream, header)) {
        return 0;
    }
    stream.remove_prefix(header);
    for (;;) {
        ParsedRequest request;
        const RequestParse judged = ParseRequest(stream, request);
        CheckPrefixes(stream, judged, request);
        switch (judged) {
        case RequestParse::Incomplete:
            fuzz::Require(request.size > stream.size() &&
                              request.size <= kRequestHeadSize + kRequestTextLimit,
                          "asks for a wrong number of bytes");
            return 0;
        case RequestParse::UnknownCommand:
            fuzz::Require(request.command != kRequestCommand && request.command == data[size - stream.size()],
                          "a known command refused");
            return 0;
        case RequestParse::TooLong:
            fuzz::Require(request.textLength > kRequestTextLimit, "a text within the limit refused");
            return 0;
        case RequestParse::Complete:
            CheckComplete(stream, request);
            CheckHello(request);
            CheckLookup(published, request.name);
            stream.remove_prefix(request.size);
            break;
        }
    }
}
