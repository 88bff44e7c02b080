/*
 * Turns a Windows device id string into USB vendor id, product id, serial and interface number, by
 * text work alone and with no system calls. The id is cut at backslashes, and the first part picks
 * one of two layouts, which differ in their separator and in where the serial stands. Both go
 * through the same strict check of the vendor and product fields, and any other bus is refused.
 */
#include "link/WindowsDeviceId.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace {

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    // Starts with one empty part, so the result is never empty and parts[0] always exists; two
    // separators in a row give an empty part.
    std::vector<std::string> parts(1);
    for (char c : text)
        if (c == separator)
            parts.emplace_back();
        else
            parts.back().push_back(c);
    return parts;
}

// "VID_0403" -> 0x0403; false unless four hex digits follow the key.
bool Hex16After(const std::string& field, const char* key, std::uint16_t& value)
{
    const std::string k = key;
    // Only the field is upper-cased, so key must be given in capitals.
    if (Upper(field).rfind(k, 0) != 0 || field.size() != k.size() + 4)
        return false;
    const std::string digits = field.substr(k.size());
    // strtoul alone would accept a sign, a blank or a prefix: "VID_0x12" would pass as 0x12.
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = static_cast<std::uint16_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

}  // namespace

bool ParseWindowsDeviceId(const std::string& id, WindowsUsbId& out)
{
    // Clears what an earlier id left; the serial test at the end relies on interface starting at
    // -1.
    out = {};
    const std::vector<std::string> parts = Split(id, '\\');
    if (parts.size() < 2)
        return false;
    const std::string bus = Upper(parts[0]);
    if (bus == "FTDIBUS") {
        // VID_0403+PID_6001+<serial><port letter>
        const std::vector<std::string> fields = Split(parts[1], '+');
        if (fields.size() < 2 || !Hex16After(fields[0], "VID_", out.vid) || !Hex16After(fields[1], "PID_", out.pid))
            return false;
        // The last character is the port letter, so a single one leaves no serial: "A50285BIB"
        // gives A50285BI and interface 1.
        if (fields.size() > 2 && fields[2].size() > 1) {
            out.serial = fields[2].substr(0, fields[2].size() - 1);
            out.interface = std::toupper(static_cast<unsigned char>(fields[2].back())) - 'A';
        }
        return true;
    }
    if (bus != "USB")
        return false;
    const std::vector<std::string> fields = Split(parts[1], '&');
    if (fields.size() < 2 || !Hex16After(fields[0], "VID_", out.vid) || !Hex16After(fields[1], "PID_", out.pid))
        return false;
    // Searches all later fields, as others may come first: "REV_0100&MI_0A" gives interface 10,
    // read as hex.
    for (std::size_t i = 2; i < fields.size(); ++i)
        if (Upper(fields[i]).rfind("MI_", 0) == 0 && fields[i].size() == 5 &&
            fields[i].find_first_not_of("0123456789abcdefABCDEF", 3) == std::string::npos)
            out.interface = static_cast<int>(std::strtoul(fields[i].c_str() + 3, nullptr, 16));
    // The instance part is the device's own serial number, unless Windows made one up (it
    // holds '&' then), as it does for devices without one and for each interface of a
    // composite device.
    if (parts.size() > 2 && out.interface < 0 && !parts[2].empty() && parts[2].find('&') == std::string::npos)
        out.serial = parts[2];
    return true;
}
