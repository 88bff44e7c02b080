/*
 * Keeps the process's one port list and resolves a port to its device path, either by 1-based
 * number or by a USB selector. The list is enumerated on first request unless a caller has set it
 * before, and later requests reuse it. The selector functions work on the list passed to them and
 * leave the stored one alone; FindUsbPort accepts the result of MatchUsbPorts only when it holds
 * exactly one port.
 */
#include "link/PortNames.h"

#include "link/DeviceText.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace {
std::mutex g_tableMutex;
// No value means not yet enumerated. A list without ports still counts as filled, so it is not
// enumerated again.
std::optional<std::vector<PortInfo>> g_table;
}  // namespace

const std::vector<PortInfo>& PortTable()
{
    std::lock_guard lock(g_tableMutex);
    if (!g_table)
        g_table = EnumeratePorts();
    return *g_table;
}

void SetPortTable(std::vector<PortInfo> ports)
{
    std::lock_guard lock(g_tableMutex);
    g_table = std::move(ports);
}

std::string PortDevicePath(int n)
{
    const auto& table = PortTable();
    // With three entries 1 to 3 are valid; 0 must be stopped here, or the subtraction below would
    // wrap.
    if (n < 1 || static_cast<std::size_t>(n) > table.size())
        return {};
    return table[static_cast<std::size_t>(n) - 1].device;
}

std::string PortShownName(const std::string& device) { return device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device; }

std::string PortInfo::UsbId() const
{
    if (!IsUsb())
        return {};
    // Two ids of four digits, the colon and the terminator fill exactly 10 bytes.
    char id[10];
    std::snprintf(id, sizeof id, "%04x:%04x", vid, pid);
    return id;
}

namespace {

bool ParseHex16(const std::string& text, std::uint16_t& value)
{
    // strtoul alone would also take a sign, leading blanks or "0x"; four digits at most keep the
    // result within 16 bits.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = static_cast<std::uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

// The USB ones of ports, as a list for a message.
std::string Candidates(const std::vector<PortInfo>& ports)
{
    std::string list;
    for (const PortInfo& p : ports)
        if (p.IsUsb()) {
            if (!list.empty())
                list.append(", ");
            list.append(PortShownName(p.device)).append(" (").append(p.UsbId());
            if (!p.serial.empty())
                list.append(":").append(ShownText(p.serial));
            list.append(")");
        }
    return list;
}

}  // namespace

bool MatchUsbPorts(const std::vector<PortInfo>& ports, const std::string& selector, std::vector<PortInfo>& matching,
                   std::string& error)
{
    // usb:VID:PID[:SERIAL]; a serial number may itself hold colons.
    const bool prefixed = selector.compare(0, 4, "usb:") == 0;
    const std::string rest = prefixed ? selector.substr(4) : std::string();
    const auto colon = rest.find(':');
    // For "usb:1a86:7523:A:B" rest is "1a86:7523:A:B", the colons are at 4 and 9, and the serial
    // becomes "A:B".
    const auto colon2 = colon == std::string::npos ? std::string::npos : rest.find(':', colon + 1);
    std::uint16_t vid = 0, pid = 0;
    if (!prefixed || colon == std::string::npos || !ParseHex16(rest.substr(0, colon), vid) ||
        !ParseHex16(rest.substr(colon + 1, colon2 == std::string::npos ? std::string::npos : colon2 - colon - 1), pid)) {
        error = "'" + selector + "' is not usb:VID:PID or usb:VID:PID:SERIAL (ids in hex, as `kelmo_flash ports` shows them)";
        return false;
    }
    const std::string serial = colon2 == std::string::npos ? std::string() : rest.substr(colon2 + 1);
    matching.clear();
    // Without a serial every device with these ids matches; a given one must be equal, case
    // included.
    for (const PortInfo& p : ports)
        if (p.IsUsb() && p.vid == vid && p.pid == pid && (serial.empty() || p.serial == serial))
            matching.push_back(p);
    return true;
}

bool FindUsbPort(const std::vector<PortInfo>& ports, const std::string& selector, std::string& device, std::string& error)
{
    std::vector<PortInfo> found;
    if (!MatchUsbPorts(ports, selector, found, error))
        return false;
    if (found.size() == 1) {
        device = found.front().device;
        return true;
    }
    const std::string usb = Candidates(ports);
    if (found.empty())
        error = "no USB serial port matches " + selector + (usb.empty() ? ": none is plugged in" : "; there are " + usb);
    else
        error = selector + " matches several ports: " + Candidates(found) + "; add the serial number";
    return false;
}
