// version-server: serves one directory, or the channels of a release directory, to launchers over
// the version file service.

#include "net/HostPort.hpp"
#include "support/Defaults.hpp"
#include "tools/version-server/FileService.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;
namespace asio = boost::asio;

namespace {

const char* const kUsage =
    "usage: version-server --root DIR | --release-dir OUT [--listen ADDR:PORT] [--proxy-from ADDR]\n"
    "                      [--threads N] [--stall-limit SECONDS]\n"
    "\n"
    "Serves the files below DIR, or the channels of the release directory OUT, to launchers over\n"
    "the version file service.\n"
    "\n"
    "  --root DIR          directory whose files are published, exactly as they stand (such as\n"
    "                      OUT/version, live's current release)\n"
    "  --release-dir OUT   release directory written by release-tool publish: each launcher is\n"
    "                      served the current release of the channel it names in its hello\n"
    "                      (live's before that, and for launchers that send none); a channel\n"
    "                      closed with a key only with its key. An OUT published before channels\n"
    "                      existed is served from OUT/version. A publish is served from the next\n"
    "                      connection on, without a restart. One of --root and --release-dir is\n"
    "                      required.\n"
    "  --listen ADDR:PORT  address to listen on (default 0.0.0.0:7455); IPv6 as [ADDR]:PORT;\n"
    "                      port 0 picks a free port, printed as \"listening on ADDR:PORT\"\n"
    "  --proxy-from ADDR   the address of a load balancer that puts a PROXY protocol (version 1)\n"
    "                      header before each connection it passes on (nginx: proxy_protocol on);\n"
    "                      connections from ADDR must begin with one, and the launcher's address it\n"
    "                      names is the one logged and limited. Nobody else may send one.\n"
    "  --threads N         threads serving connections (default: one per processor)\n"
    "  --stall-limit SECONDS\n"
    "                      close a connection that sends nothing of its next request, or takes\n"
    "                      nothing of an answer, for this long (default 60)\n"
    "  --help              this text\n"
    "\n"
    "One line per exchange goes to standard output; no channel key and no installation id is\n"
    "ever written. SIGINT or SIGTERM stops the server; its last line counts the hellos by\n"
    "channel when it served a release directory.\n"
    "\n"
    "Exit status: 0 after a stop by SIGINT or SIGTERM, 1 when it cannot serve (the address is\n"
    "in use, or not this machine's), 2 on wrong usage.\n";

// Any wrong usage ends the process here with status 2, before a service exists; being noreturn, a
// call needs no else branch after it.
[[noreturn]] void Fail(const std::string& message)
{
    std::cerr << "version-server: " << message << "\n";
    std::exit(2);
}

// Accepts only unsigned decimal digits, at most ten of them, with no sign or blanks, and then only
// a value not above maximum: "65535" against 65535 passes, while "65536", "+5", " 5" and "" fail.
bool ParseNumber(const std::string& text, unsigned long maximum, unsigned long& value)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // value is written before the range check, so it is overwritten even when false is returned.
    value = std::stoul(text);
    return value <= maximum;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    std::string releaseDir;
    std::string listen = "0.0.0.0:" + kVersionServerPort;
    std::string proxyFrom;
    // threads and stallLimit stay as text until they are checked below; an empty string means the
    // flag was not given.
    std::string threads;
    std::string stallLimit;
    // Not in --help: the tests of the key limit cannot wait a minute.
    std::string keyMinute;
    // Each option takes either the form "--name=value" or "--name value"; "--listen=[::1]:80"
    // splits at its first "=" into "--listen" and "[::1]:80".
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        const std::string::size_type equals = argument.find('=');
        const bool inlineValue = argument.compare(0, 2, "--") == 0 && equals != std::string::npos;
        if (inlineValue) {
            value = argument.substr(equals + 1);
            argument.erase(equals);
        }
        // Help is printed as soon as it is met, with exit 0; arguments after it are not examined.
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // A repeated option keeps its last value, since each occurrence simply overwrites the
        // target string.
        std::string* const target = argument == "--root"              ? &root
                                    : argument == "--release-dir"     ? &releaseDir
                                    : argument == "--listen"          ? &listen
                                    : argument == "--proxy-from"      ? &proxyFrom
                                    : argument == "--threads"         ? &threads
                                    : argument == "--stall-limit"     ? &stallLimit
                                    : argument == "--test-key-minute" ? &keyMinute
                                                                      : nullptr;
        if (target == nullptr) {
            Fail("unknown argument \"" + argument + "\" (see --help)");
        }
        // The next argument is taken as the value even when it begins with "--": "--root --listen"
        // sets root to "--listen".
        if (!inlineValue) {
            if (i + 1 >= argc) {
                Fail(argument + " needs a value");
            }
            value = argv[++i];
        }
        *target = value;
    }
    // Exactly one of the two must be non-empty; giving both, neither, or "--root=" alone is a
    // usage error.
    if (root.empty() == releaseDir.empty()) {
        Fail("one of --root DIR and --release-dir OUT is required (see --help)");
    }

    FileServiceOptions options;
    boost::system::error_code ec;
    const std::string& served = root.empty() ? releaseDir : root;
    // The canonical path resolves links and relative parts; it is both the path served and the one
    // logged.
    const fs::path canonical = fs::canonical(served, ec);
    if (ec || !fs::is_directory(canonical)) {
        Fail("\"" + served + "\" is not a directory");
    }
    (root.empty() ? options.releaseDir : options.root) = canonical;

    if (!proxyFrom.empty()) {
        options.proxyFrom = asio::ip::make_address(proxyFrom, ec);
        if (ec) {
            Fail("--proxy-from \"" + proxyFrom + "\" is not a numeric address");
        }
        if (options.proxyFrom->is_v6() && options.proxyFrom->to_v6().is_v4_mapped()) {
            options.proxyFrom = asio::ip::make_address_v4(asio::ip::v4_mapped, options.proxyFrom->to_v6());
        }
    }
    unsigned long keyMilliseconds = 0;
    if (!keyMinute.empty()) {
        // Accepted range is 1 to 3600000 milliseconds, at most one hour; without the flag the
        // options keep their own window.
        if (!ParseNumber(keyMinute, 3600000, keyMilliseconds) || keyMilliseconds == 0) {
            Fail("--test-key-minute wants a number of milliseconds from 1 to 3600000");
        }
        options.keyWindow = std::chrono::milliseconds(keyMilliseconds);
    }

    const HostPort address = SplitHostPort(listen, kVersionServerPort);
    unsigned long port = 0;
    // Only numeric addresses are parsed here; no host name is resolved.
    const asio::ip::address ip = asio::ip::make_address(address.name, ec);
    if (ec) {
        Fail("--listen \"" + listen + "\": \"" + address.name +
             "\" is not a numeric address (ADDR:PORT, IPv6 as [ADDR]:PORT)");
    }
    // Port 0 is accepted and lets the system choose a free port, which is reported once the
    // service is bound.
    if (!ParseNumber(address.port, 65535, port)) {
        Fail("--listen \"" + listen + "\": the port \"" + address.port +
             "\" is not a number from 0 to 65535");
    }
    options.listen = asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));

    // hardware_concurrency may report 0, so the default is never below one thread.
    unsigned long threadCount = std::max(1u, std::thread::hardware_concurrency());
    if (!threads.empty() && (!ParseNumber(threads, 256, threadCount) || threadCount == 0)) {
        Fail("--threads wants a number from 1 to 256");
    }
    options.threads = static_cast<unsigned>(threadCount);

    // Starts from the options' default, which stays in place when --stall-limit is absent.
    unsigned long stallSeconds = options.stallLimit.count();
    if (!stallLimit.empty() && (!ParseNumber(stallLimit, 86400, stallSeconds) || stallSeconds == 0)) {
        Fail("--stall-limit wants a number of seconds from 1 to 86400");
    }
    options.stallLimit = std::chrono::seconds(stallSeconds);

    // A reader of standard output that goes away must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    // Declared outside the try, so the log outlives the service and still holds the service's last
    // lines when it is destroyed.
    ServiceLog log(STDOUT_FILENO);
    try {
        // Both construction (binding the address) and run can throw a system_error; the catch
        // below covers both.
        FileService service(options, log);
        // The endpoint actually bound, so a requested port 0 is logged as the real port.
        const asio::ip::tcp::endpoint bound = service.localEndpoint();
        // An IPv6 address is put in brackets, as in "[::1]:40123", so that the port stays
        // distinguishable.
        const std::string host =
            bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
        log.add({root.empty() ? "serving the channels of " : "serving ", canonical.string()});
        log.add({"listening on ", host, ":", std::to_string(bound.port())});
        // Blocks while the service runs; reaching the end of the try means it was stopped by a
        // signal.
        service.run();
    } catch (const boost::system::system_error& error) {
        // Exit status 1 separates a failure to serve from usage errors, which exit with 2.
        std::cerr << "version-server: cannot serve " << served << " on " << listen << ": " << error.what()
                  << "\n";
        return 1;
    }
    return 0;
}
