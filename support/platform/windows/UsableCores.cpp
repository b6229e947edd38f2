/*
 * Reports how many threads parallel work may use, at least one.
 */
#include "support/ParallelFor.hpp"

#include <thread>

std::size_t UsableCores()
{
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when it cannot tell; one thread still runs.
    return cores > 0 ? cores : 1;
}
