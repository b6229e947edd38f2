#pragma once

#include <cstddef>
#include <random>
#include <string>

// Pseudo-random bytes from a fixed seed: the same on every system and every run, since
// std::mt19937's output is fixed by the standard (chunking test vectors depend on it).
inline std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() >> 24);
    }
    return bytes;
}
