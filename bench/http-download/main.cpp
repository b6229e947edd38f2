// Downloads one file with HttpFileDownloader, exactly as the update pipeline does (fresh
// download, listener attached), so that scripts/bench.d/http.sh can time it against curl. With
// a SHA-1 (and a SHA-256) it is verified while it arrives, as the pipeline of an unsigned (a
// signed) release verifies every download.
// Prints the bytes reported, the seconds taken and the process's peak resident memory.
// Exit status 0 only when the download succeeded.

#include "net/HttpFileDownloader.hpp"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <sys/resource.h>

namespace {

struct CountingListener : vodrin::FileDownloadListener {
    void onDataReceived(std::uint64_t count) override { total += count; }
    std::uint64_t total = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6) {
        std::cerr << "usage: bench-http-download HOST[:PORT] REMOTE_PATH OUTPUT [SHA1 [SHA256]]" << std::endl;
        return 2;
    }
    CountingListener listener;
    vodrin::HttpFileDownloader downloader(argv[1], argv[2], argv[2], argv[3]);
    downloader.setListener(&listener);
    if (argc > 4) {
        downloader.setExpectedDigest(argv[4]);
    }
    if (argc > 5) {
        downloader.setExpectedSha256(argv[5]);
    }

    const auto start = std::chrono::steady_clock::now();
    const bool ok = downloader.download(false);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    rusage usage{};
    (void)getrusage(RUSAGE_SELF, &usage);
    std::cout << "bytes " << listener.total << " seconds " << elapsed.count() << " peak_rss_kib "
              << usage.ru_maxrss << (ok ? " ok" : " FAILED") << std::endl;
    return ok ? 0 : 1;
}
