#pragma once
// Paths as UTF-8 text both ways: what we print and store is UTF-8 on every system, while
// Windows' own narrow paths are in the local code page.
#include <filesystem>
#include <string>

inline std::filesystem::path PathOfUtf8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8Of(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
