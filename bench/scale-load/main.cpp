// Simulated launchers against a version service, for scripts/scale.
//
//   bench-scale-load HOST:PORT DIR LAUNCHERS SESSIONS [FILES]
//
// LAUNCHERS threads play launchers; together they run SESSIONS sessions. A session is what a
// launcher does at start: connect (with the greeting), ask for FILES files of DIR (default 4)
// as a launcher that has none of them, check each received file's SHA-1 against DIR's copy, and
// close. A session that fails anywhere (refused, cut, stalled, a wrong file) is counted and run
// again from the start after a short pause, as the launcher's next pass would; after 20 failed
// tries it is given up. Files go through the launcher's own client (net/ServiceClient), into
// a folder per thread below the current directory, whose Log/ collects the client's log lines.
//
// Prints one line: "sessions S exchanges E seconds T exchanges_per_s X retries R wrong_files W
// gave_up G". The exit status is 1 when any file was wrong or any session was given up.

#include "net/ServiceClient.hpp"
#include "support/FileDigest.hpp"

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTriesPerSession = 20;

struct Published {
    std::string name;
    std::string sha1;
};

struct Totals {
    std::atomic<long> sessions{0};
    std::atomic<long> exchanges{0};
    std::atomic<long> retries{0};
    std::atomic<long> wrongFiles{0};
    std::atomic<long> gaveUp{0};
};

std::vector<Published> ListPublished(const fs::path& dir)
{
    std::vector<Published> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (fs::is_regular_file(entry.status())) {
            files.push_back({entry.path().filename().string(), ComputeFileSha1(entry.path())});
        }
    }
    return files;
}

// One try of a session; false when anything failed. Exchanges are counted as they succeed.
bool RunSession(const std::string& host, const std::vector<Published>& files,
                const std::vector<size_t>& chosen, const fs::path& folder, Totals& totals)
{
    std::unique_ptr<ServiceConnection> connection = openServiceConnection();
    if (!connectService(*connection, host)) {
        return false;
    }
    bool whole = true;
    for (size_t index : chosen) {
        const Published& file = files[index];
        const fs::path local = folder / file.name;
        boost::system::error_code ignored;
        fs::remove(local, ignored);
        if (fetchServiceFile(*connection, local, file.name, "unavailable") != FetchResult::Fetched) {
            whole = false;
            break;
        }
        if (ComputeFileSha1(local) != file.sha1) {
            totals.wrongFiles++;
            whole = false;
            break;
        }
        totals.exchanges++;
    }
    closeServiceConnection(*connection);
    return whole;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || argc > 6) {
        std::cerr << "usage: bench-scale-load HOST:PORT DIR LAUNCHERS SESSIONS [FILES]\n";
        return 2;
    }
    const std::string host = argv[1];
    const fs::path dir = argv[2];
    const int launchers = std::stoi(argv[3]);
    const long sessions = std::stol(argv[4]);
    const size_t perSession = argc == 6 ? std::stoul(argv[5]) : 4;
    const std::vector<Published> files = ListPublished(dir);
    if (files.empty() || launchers < 1 || sessions < 1 || perSession < 1) {
        std::cerr << "bench-scale-load: nothing to ask for in " << dir << ", or a count below 1\n";
        return 2;
    }

    Totals totals;
    std::atomic<long> next{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < launchers; ++t) {
        threads.emplace_back([&, t] {
            const fs::path folder = fs::path("launcher-" + std::to_string(t));
            fs::create_directories(folder);
            std::mt19937 random(1000u + static_cast<unsigned>(t)); // fixed seeds: the same run each time
            for (long session = next++; session < sessions; session = next++) {
                std::vector<size_t> chosen;
                for (size_t i = 0; i < perSession; ++i) {
                    chosen.push_back(random() % files.size());
                }
                int tries = 0;
                while (!RunSession(host, files, chosen, folder, totals)) {
                    totals.retries++;
                    if (++tries == kTriesPerSession) {
                        totals.gaveUp++;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20 * tries));
                }
                if (tries < kTriesPerSession) {
                    totals.sessions++;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "sessions " << totals.sessions << " exchanges " << totals.exchanges << " seconds " << seconds
              << " exchanges_per_s " << static_cast<long>(totals.exchanges / seconds) << " retries "
              << totals.retries << " wrong_files " << totals.wrongFiles << " gave_up " << totals.gaveUp
              << std::endl;
    return totals.wrongFiles == 0 && totals.gaveUp == 0 ? 0 : 1;
}
