#include "support/SpareThread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A task runs once; join() returns after it; a thread whose task was joined takes the next task
// instead of a new thread starting.
TEST(SpareThread, AJoinedThreadRunsTheNextTask)
{
    std::thread::id first;
    std::thread::id second;
    int runs = 0;
    SpareThread one([&] {
        first = std::this_thread::get_id();
        ++runs;
    });
    EXPECT_TRUE(one.joinable());
    one.join();
    EXPECT_FALSE(one.joinable());
    EXPECT_EQ(1, runs);
    EXPECT_NE(std::this_thread::get_id(), first);
    SpareThread two([&] {
        second = std::this_thread::get_id();
        ++runs;
    });
    two.join();
    EXPECT_EQ(2, runs);
    EXPECT_EQ(first, second);

    SpareThread moved([&] { ++runs; });
    SpareThread target;
    target = std::move(moved);
    EXPECT_FALSE(moved.joinable());
    target.join();
    EXPECT_EQ(3, runs);
}

// Tasks that run at the same time get a thread each: four tasks that each wait for all four to
// have started end only if they run at once.
TEST(SpareThread, TasksAtOnceRunOnThreadsOfTheirOwn)
{
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::vector<std::thread::id> ids;
    const auto task = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        ids.push_back(std::this_thread::get_id());
        changed.notify_all();
        changed.wait(lock, [&] { return started == 4; });
    };
    for (int round = 0; round < 2; ++round) {
        started = 0;
        ids.clear();
        {
            std::vector<SpareThread> threads;
            for (int i = 0; i < 4; ++i) {
                threads.emplace_back(task);
            }
        } // joined here
        EXPECT_EQ(4, started);
        ASSERT_EQ(4u, ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            for (std::size_t j = i + 1; j < ids.size(); ++j) {
                EXPECT_NE(ids[i], ids[j]);
            }
        }
    }
}

} // namespace
