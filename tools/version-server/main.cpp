// version-server: serves one directory to launchers over the version file service.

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
    "usage: version-server --root DIR [--listen ADDR:PORT] [--threads N] [--stall-limit SECONDS]\n"
    "\n"
    "Serves the files below DIR to launchers over the version file service.\n"
    "\n"
    "  --root DIR          directory whose files are published (required)\n"
    "  --listen ADDR:PORT  address to listen on (default 0.0.0.0:7455); IPv6 as [ADDR]:PORT;\n"
    "                      port 0 picks a free port, printed as \"listening on ADDR:PORT\"\n"
    "  --threads N         threads serving connections (default: one per processor)\n"
    "  --stall-limit SECONDS\n"
    "                      close a connection that sends nothing of its next request, or takes\n"
    "                      nothing of an answer, for this long (default 60)\n"
    "  --help              this text\n"
    "\n"
    "One line per exchange goes to standard output. SIGINT or SIGTERM stops the server.\n"
    "\n"
    "Exit status: 0 after a stop by SIGINT or SIGTERM, 1 when it cannot serve (the address is\n"
    "in use, or not this machine's), 2 on wrong usage.\n";

[[noreturn]] void Fail(const std::string& message)
{
    std::cerr << "version-server: " << message << "\n";
    std::exit(2);
}

bool ParseNumber(const std::string& text, unsigned long maximum, unsigned long& value)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoul(text);
    return value <= maximum;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    std::string listen = "0.0.0.0:" + kVersionServerPort;
    std::string threads;
    std::string stallLimit;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        const std::string::size_type equals = argument.find('=');
        const bool inlineValue = argument.compare(0, 2, "--") == 0 && equals != std::string::npos;
        if (inlineValue) {
            value = argument.substr(equals + 1);
            argument.erase(equals);
        }
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (argument != "--root" && argument != "--listen" && argument != "--threads" &&
            argument != "--stall-limit") {
            Fail("unknown argument \"" + argument + "\" (see --help)");
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                Fail(argument + " needs a value");
            }
            value = argv[++i];
        }
        (argument == "--root"      ? root
         : argument == "--listen"  ? listen
         : argument == "--threads" ? threads
                                   : stallLimit) = value;
    }
    if (root.empty()) {
        Fail("--root DIR is required (see --help)");
    }

    FileServiceOptions options;
    boost::system::error_code ec;
    options.root = fs::canonical(root, ec);
    if (ec || !fs::is_directory(options.root)) {
        Fail("\"" + root + "\" is not a directory");
    }

    const HostPort address = SplitHostPort(listen, kVersionServerPort);
    unsigned long port = 0;
    const asio::ip::address ip = asio::ip::make_address(address.name, ec);
    if (ec) {
        Fail("--listen \"" + listen + "\": \"" + address.name +
             "\" is not a numeric address (ADDR:PORT, IPv6 as [ADDR]:PORT)");
    }
    if (!ParseNumber(address.port, 65535, port)) {
        Fail("--listen \"" + listen + "\": the port \"" + address.port +
             "\" is not a number from 0 to 65535");
    }
    options.listen = asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));

    unsigned long threadCount = std::max(1u, std::thread::hardware_concurrency());
    if (!threads.empty() && (!ParseNumber(threads, 256, threadCount) || threadCount == 0)) {
        Fail("--threads wants a number from 1 to 256");
    }
    options.threads = static_cast<unsigned>(threadCount);

    unsigned long stallSeconds = options.stallLimit.count();
    if (!stallLimit.empty() && (!ParseNumber(stallLimit, 86400, stallSeconds) || stallSeconds == 0)) {
        Fail("--stall-limit wants a number of seconds from 1 to 86400");
    }
    options.stallLimit = std::chrono::seconds(stallSeconds);

    // A reader of standard output that goes away must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    ServiceLog log(STDOUT_FILENO);
    try {
        FileService service(options, log);
        const asio::ip::tcp::endpoint bound = service.localEndpoint();
        const std::string host =
            bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
        log.add({"serving ", options.root.string()});
        log.add({"listening on ", host, ":", std::to_string(bound.port())});
        service.run();
    } catch (const boost::system::system_error& error) {
        std::cerr << "version-server: cannot serve " << root << " on " << listen << ": " << error.what()
                  << "\n";
        return 1;
    }
    return 0;
}
