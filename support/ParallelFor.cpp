/*
 * Runs work once for each index below count, spread over at most UsableCores() threads, the
 * calling one included. A shared atomic counter hands each index to exactly one thread. After the
 * first exception no further index is started, and that exception is rethrown once every helper
 * has joined.
 */
#include "support/ParallelFor.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& work)
{
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureMutex;
    const auto drain = [&]() {
        for (;;) {
            const std::size_t index = next.fetch_add(1);
            if (index >= count || failed.load()) {
                return;
            }
            try {
                work(index);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure) {
                    failure = std::current_exception();
                }
                failed = true;
            }
        }
    };
    // With count zero no helper starts and drain returns at once.
    const std::size_t threads = std::min(UsableCores(), count);
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            break; // fewer threads do the same work
        }
    }
    // The calling thread drains too, so all work is done even if no helper could start.
    drain();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}
