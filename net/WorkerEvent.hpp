#pragma once
// The record that the update worker hands to whoever drives it (vodrin::EventSet).

#include <boost/variant.hpp>

#include <cstdint>

// A byte count or a result code; reading the other alternative throws boost::bad_get.
using EventValue = boost::variant<std::uint64_t, std::int32_t>;

enum WorkerEventKind : std::int32_t {
    DownloadStarted = 0, // first: bytes already received (u64), second: bytes of the pass (u64)
    BytesReceived = 1,   // first: bytes just stored (u64)
    Finished = 2,        // first: result code (i32): 0 success, 1 failure, 2 server unreachable
    DeltaPlanning = 3,   // first: files whose chunk maps are fetched and old copies chunked (u64)
    DeltaPlanned = 4,    // first: bytes of the pass copied from local files, not fetched (u64);
                         // ends the planning, before the DownloadStarted with what is fetched
};

struct WorkerEvent {
    std::int32_t kind = 0;
    EventValue first = std::uint64_t{0};
    EventValue second = std::uint64_t{0};
};
