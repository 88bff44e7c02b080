/*
 * Makes device text printable: ShownText walks it by the lengths Utf8Length finds, copying
 * characters and writing control characters and malformed bytes as hex escapes.
 */
#include "link/DeviceText.h"

#include <cstdio>

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    // Lead bytes C0 and C1 could only begin overlong forms, and those above F4 lie past U+10FFFF,
    // so they give 0.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 && c >= 0xC2 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 0;
    return n;
}

}  // namespace

std::string ShownText(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = Utf8Length(text, i);
        // C0 controls, DEL and the C1 controls (U+0080..U+009F), which some terminals obey.
        const bool control = c < 0x20 || c == 0x7F || (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if (n == 0 || control) {
            // A malformed byte is escaped alone and the scan resumes at the next one; the control
            // C2 9B is escaped as both its bytes.
            for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k) {
                char esc[5];
                std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(text[i + k]));
                out += esc;
            }
            i += n == 0 ? 1 : n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t ShownWidth(std::string_view text)
{
    std::size_t width = 0;
    // Continuation bytes are not counted, so a two-byte character adds 1.
    for (unsigned char c : text)
        width += (c & 0xC0) != 0x80;
    return width;
}
