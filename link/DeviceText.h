#pragma once
// Text that came from a device (a USB product string, a serial number) on its way to a
// terminal: a device may say anything, including escape sequences that would retitle the
// window or move the cursor. Control characters and bytes that are no UTF-8 become visible.
#include <cstddef>
#include <string>
#include <string_view>

// "K\x1b]2;x" becomes "K\x1b]2;x" as literal characters: a backslash, an x and two hex digits.
std::string ShownText(std::string_view text);
// Columns text takes on a terminal: one per character, not per byte.
std::size_t ShownWidth(std::string_view text);
