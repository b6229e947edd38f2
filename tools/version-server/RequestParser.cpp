#include "tools/version-server/RequestParser.hpp"

#include "support/Defaults.hpp"

RequestParse ParseRequest(std::string_view buffered, ParsedRequest& request)
{
    request = ParsedRequest();
    if (buffered.size() < kRequestHeadSize) {
        request.size = kRequestHeadSize;
        return RequestParse::Incomplete;
    }
    const auto byte = [&buffered](std::size_t index) { return static_cast<unsigned char>(buffered[index]); };
    request.command = byte(0);
    if (request.command != kRequestCommand) {
        return RequestParse::UnknownCommand;
    }
    request.textLength = (std::uint32_t(byte(1)) << 24) | (std::uint32_t(byte(2)) << 16) |
                         (std::uint32_t(byte(3)) << 8) | std::uint32_t(byte(4));
    if (request.textLength > kRequestTextLimit) {
        return RequestParse::TooLong;
    }
    request.size = kRequestHeadSize + request.textLength;
    if (buffered.size() < request.size) {
        return RequestParse::Incomplete;
    }
    const std::string_view text = buffered.substr(kRequestHeadSize, request.textLength);
    const std::string_view::size_type separator = text.rfind(kServiceFieldSeparator);
    request.name = std::string(text.substr(0, separator));
    if (separator != std::string_view::npos) {
        request.digest = std::string(text.substr(separator + kServiceFieldSeparator.size()));
    }
    return RequestParse::Complete;
}
