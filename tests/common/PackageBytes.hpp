#pragma once
// Package bytes made by hand, for the malformed and hostile packages no writer would make: the
// entry fields as they are stored, and a zlib stream around them.

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

inline std::string LittleEndian(std::uint32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>(value >> shift));
    }
    return bytes;
}

// One entry as stored after the signature: name length, name, content length, content.
inline std::string Entry(const std::string& name, const std::string& content)
{
    return LittleEndian(static_cast<std::uint32_t>(name.size())) + name +
           LittleEndian(static_cast<std::uint32_t>(content.size())) + content;
}

// raw as one zlib stream, as a package file holds it.
inline std::string Compress(const std::string& raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string compressed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&compressed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    compressed.resize(size);
    return compressed;
}
