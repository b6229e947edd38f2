#pragma once
// The version server's frames as raw bytes, for tests that play either side of the wire.

#include <cstdint>
#include <string>

// A length field: unsigned 32-bit, big-endian.
inline std::string Length(std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    return std::string(bytes, 4);
}

// A request: command 0x0A, the text's length, the text ("name:digest").
inline std::string Request(const std::string& text)
{
    return "\x0a" + Length(static_cast<std::uint32_t>(text.size())) + text;
}

// A whole response: status 0x0A, information text, content.
inline std::string Response(const std::string& info, const std::string& content)
{
    return "\x0a" + Length(static_cast<std::uint32_t>(info.size())) + info +
           Length(static_cast<std::uint32_t>(content.size())) + content;
}
