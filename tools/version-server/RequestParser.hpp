#pragma once
// What stands at the front of the bytes a connection delivered so far: one launcher request
// (the command 0x0A, the text's length (unsigned 32-bit, big-endian) and the text
// "name:digest"), or the PROXY protocol header a load balancer puts before a launcher's bytes.
//
// Pure: it looks only at the bytes it is given, so the service and its tests read requests
// the same way, whatever pieces the network delivered them in.

#include <boost/asio/ip/address.hpp>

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

// The PROXY protocol's version 1 header, as nginx's proxy_protocol sends it before the bytes of
// the connection it passes on:
//
//   PROXY TCP4 <source> <destination> <source port> <destination port>\r\n   (or TCP6)
//   PROXY UNKNOWN<anything>\r\n                                         (source not known)
//
// At most kProxyHeaderLimit bytes with its line end. Addresses are numeric, of the family named,
// ports decimal from 0 to 65535 without leading zeros, every field one space apart.
inline constexpr std::size_t kProxyHeaderLimit = 107;

enum class ProxyParse {
    Incomplete, // no line end yet, and nothing out of form so far
    Complete,   // the header takes the first ProxyHeader::size bytes
    Malformed,  // not a version 1 header: the connection is not the balancer's
};

struct ProxyHeader {
    std::size_t size = 0;
    bool known = false; // TCP4 or TCP6: the source below is the launcher's; UNKNOWN: false
    boost::asio::ip::address source;
    unsigned short sourcePort = 0;
};

ProxyParse ParseProxyHeader(std::string_view buffered, ProxyHeader& header);
