/*
 * Converts between UTF-8 and UTF-16 in two passes: one call measures the result and a second fills
 * a string of exactly that size. Empty input, input longer than INT_MAX or a failed measurement
 * gives an empty string.
 */
#include "app/windows/WideText.hpp"

#include <windows.h>

#include <climits>

std::wstring WideFromUtf8(const std::string& text)
{
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
        return std::wstring();
    }
    const int length = static_cast<int>(text.size());
    // The explicit length, not -1, keeps the terminator out of the count, so needed is the
    // result's exact length.
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(needed), L'\0');
    (void)MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), needed);
    return wide;
}

std::string Utf8FromWide(const std::wstring& text)
{
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
        return std::string();
    }
    const int length = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return std::string();
    }
    std::string narrow(static_cast<size_t>(needed), '\0');
    (void)WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr);
    return narrow;
}
