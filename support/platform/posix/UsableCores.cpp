/*
 * Counts the CPUs this process's affinity mask allows, falling back to hardware_concurrency and
 * then to 1, so the result is never zero.
 */
#include "support/ParallelFor.hpp"

#include <sched.h>

#include <thread>

std::size_t UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

