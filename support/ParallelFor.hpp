#pragma once
// Runs work(i) for every i in [0, count) on as many threads as the process may use cores
// (at most count), the calling thread among them. Each index is taken exactly once, in no fixed
// order; the call returns when all are done. The first exception thrown by work stops the
// taking of new indices and is thrown again from the call.

#include <cstddef>
#include <functional>

// The number of cores this process may run on (its affinity mask), at least 1.
std::size_t UsableCores();

void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& work);
