#pragma once
// A download listener that keeps every count it is told, for checks on progress reports.

#include "net/FileDownloader.hpp"

#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

struct RecordingListener : vodrin::FileDownloadListener {
    void onDataReceived(std::uint64_t count) override
    {
        counts.push_back(count);
        if (onEach) {
            onEach(count);
        }
    }

    std::uint64_t total() const { return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}); }

    std::vector<std::uint64_t> counts;
    std::function<void(std::uint64_t)> onEach; // optional, called after each count is kept
};
