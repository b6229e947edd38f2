#pragma once
// One launcher request as it stands at the front of the bytes received so far: the command
// 0x0A, the text's length (unsigned 32-bit, big-endian) and the text "name:digest".
//
// Pure: it looks only at the bytes it is given, so the service and its tests read requests
// the same way, whatever pieces the network delivered them in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr unsigned char kRequestCommand = 0x0A;
inline constexpr std::size_t kRequestHeadSize = 5;
// Longer than any path a file system takes; a longer request is not a launcher's.
inline constexpr std::uint32_t kRequestTextLimit = 8192;

enum class RequestParse {
    Incomplete,     // more bytes are needed: at least ParsedRequest::size in all
    Complete,       // the request takes the first ParsedRequest::size bytes
    UnknownCommand, // the first byte is not kRequestCommand (kept in command)
    TooLong,        // the announced text exceeds kRequestTextLimit (kept in textLength)
};

struct ParsedRequest {
    std::size_t size = 0;
    unsigned char command = 0;
    std::uint32_t textLength = 0;
    // The text up to its last separator, and what follows it. Neither a digest nor "unavailable"
    // holds the separator, while a name may. A text without one is all name, with an empty digest.
    std::string name;
    std::string digest;
};

// Reads the request at the front of buffered. The head is judged as soon as its five bytes are
// there, so a refused request needs no more of the stream.
RequestParse ParseRequest(std::string_view buffered, ParsedRequest& request);
