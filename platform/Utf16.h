/*
 * Converts each way in two passes: the first call, given no buffer, returns the length, and the
 * second fills a string of that size.
 */
#pragma once
// Windows only: our text is UTF-8 everywhere; Windows' wide calls take UTF-16.
#include "platform/WinTypes.h"

#include <string>
#include <string_view>

inline std::wstring Utf16(std::string_view s)
{
    // The Windows call fails on a length of zero, so empty text returns early.
    if (s.empty())
        return {};
    // With an explicit length no terminator is counted: the two bytes of "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

inline std::string Utf8(std::wstring_view w)
{
    if (w.empty())
        return {};
    // n counts bytes, not characters: a lone "€" gives 3.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}
