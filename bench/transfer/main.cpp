// The download step as the worker runs it (DownloadAndApply: several files at once, hashed as
// they arrive, continued where an earlier attempt stopped), for scripts/bench.d/transfer.sh.
// The list names one file a line: "NAME SHA1 SIZE", fetched from HOST as files/NAME into
// SAVE_DIR/NAME. Prints the bytes reported, the seconds taken and the peak resident memory;
// exit status 0 only when every file is in place.

#include "update/Steps.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sys/resource.h>

namespace {

struct CountingListener : vodrin::FileDownloadListener {
    void onDataReceived(std::uint64_t count) override { total += count; }
    std::uint64_t total = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::cerr << "usage: bench-transfer HOST[:PORT] LIST SAVE_DIR TRANSFERS RATE_BYTES_PER_S"
                  << std::endl;
        return 2;
    }
    UpdateContext context;
    context.transfers.transfers = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    context.transfers.rateLimit = std::strtoull(argv[5], nullptr, 10);
    auto group = std::make_shared<FileGroup>();
    group->saveDir = argv[3];
    group->hosts = {argv[1]};
    std::ifstream list(argv[2]);
    std::string name;
    std::string sha1;
    std::int64_t size = 0;
    while (list >> name >> sha1 >> size) {
        auto file = std::make_shared<FileInfo>(FileInfo{name, "files/" + name, sha1, size});
        group->files.push_back(file);
        context.pendingUpdates[name] = std::make_shared<UpdateFileInfo>(UpdateFileInfo{file, group});
    }

    CountingListener listener;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = DownloadAndApply(context, listener);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    rusage usage{};
    (void)getrusage(RUSAGE_SELF, &usage);
    std::cout << "bytes " << listener.total << " seconds " << elapsed.count() << " peak_rss_kib "
              << usage.ru_maxrss << (ok ? " ok" : " FAILED") << std::endl;
    return ok ? 0 : 1;
}
