#pragma once
// UTF-8 and UTF-16 for the window: the texts the player reads are UTF-8 in the source
// (app/Texts.hpp) and reach Windows through its wide calls. Bytes that are not UTF-8 become
// U+FFFD rather than being dropped.

#include <string>

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);
