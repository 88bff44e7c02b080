/*
 * Explains why a USB serial adapter has no port and what the operator can do about it. KnownBridge
 * picks the bridge entry for a device's ids or interface class; that entry then goes to
 * ClassifyLinux or ClassifyWindows, which fill a PortlessAdapter's problem, reason and advice, and
 * the adapter's text methods join these for display. Nothing here asks the system: driver names,
 * flags and problem codes come in as arguments. An adapter's vid and pid must be set before
 * ClassifyLinux, which may quote them in its advice.
 */
#include "link/Adapters.h"

#include "link/DeviceText.h"
#include "res/Language.h"

#include <cstdio>

namespace {

// The bridges of the scanner cables and of most USB serial adapters sold.
const SerialBridge kBridges[] = {
    {"FTDI", 0x0403, 0, "ftdi_sio", "FTDI VCP"},
    {"CH34x", 0x1a86, 0x7523, "ch341", "WCH CH341SER"},
    {"CH34x", 0x1a86, 0x5523, "ch341", "WCH CH341SER"},
    {"CH34x", 0x1a86, 0x7522, "ch341", "WCH CH341SER"},
    {"CP210x", 0x10c4, 0xea60, "cp210x", "Silicon Labs CP210x VCP"},
    {"CP210x", 0x10c4, 0xea70, "cp210x", "Silicon Labs CP210x VCP"},
    {"CP210x", 0x10c4, 0xea71, "cp210x", "Silicon Labs CP210x VCP"},
    {"PL2303", 0x067b, 0x2303, "pl2303", "Prolific PL2303"},
    {"PL2303", 0x067b, 0x23a3, "pl2303", "Prolific PL2303"},
};
// Kept out of kBridges because its ids are zero: there a pid of 0 matches every product of the
// vendor.
const SerialBridge kCdcAcm = {"CDC ACM", 0, 0, "cdc_acm", "Windows' own USB serial (usbser)"};

std::string Hex4(std::uint16_t v)
{
    // Four digits and the terminating zero; the padding turns 0x403 into 0403.
    char s[5];
    std::snprintf(s, sizeof s, "%04x", v);
    return s;
}

}  // namespace

std::string PortlessAdapter::UsbId() const { return Hex4(vid) + ":" + Hex4(pid); }

std::string PortlessAdapter::ListItem() const { return ShownText(description) + " (" + UsbId() + "): no port"; }

std::string PortlessAdapter::Line() const
{
    // One line holds three texts: each is translated on its own.
    return lang::Tr(ListItem()) + ": " + lang::Tr(reason) + ": " + lang::Tr(advice);
}

// Paragraphs split by CRLF and, unlike Line, not translated here.
std::string PortlessAdapter::Message() const { return ListItem() + "\r\n\r\n" + reason + "\r\n\r\n" + advice + "\r\n"; }

// The ids are tried first, so a listed bridge keeps its own driver names even if its interface is
// modem-class. Vendor 0x0403 matches with any product, 0x1a86 only with the three listed. The
// result points to a static entry, or is null when neither test fits.
const SerialBridge* KnownBridge(std::uint16_t vid, std::uint16_t pid, int interfaceClass, int interfaceSubclass)
{
    for (const SerialBridge& b : kBridges)
        if (b.vid == vid && (b.pid == 0 || b.pid == pid))
            return &b;
    // A modem-class interface of any maker: the cdc_acm driver's.
    if (interfaceClass == 0x02 && interfaceSubclass == 0x02)
        return &kCdcAcm;
    return nullptr;
}

// An empty driverBound means that no driver holds the adapter, and only then does moduleLoaded
// matter. The driver field gets the wanted driver when none is bound, otherwise the one holding
// the adapter.
void ClassifyLinux(const SerialBridge& bridge, const std::string& driverBound, bool moduleLoaded, bool brlttyRunning,
                   PortlessAdapter& a)
{
    a.bridge = bridge.name;
    const std::string wanted = bridge.linuxDriver;
    if (driverBound.empty() && !moduleLoaded) {
        a.problem = "no_driver";
        a.driver = wanted;
        a.reason = "no driver has it: its driver " + wanted + " is not loaded";
        a.advice = "load it with `sudo modprobe " + wanted + "`, then plug the adapter in again";
    } else if (driverBound.empty()) {
        a.problem = "driver_not_matched";
        a.driver = wanted;
        a.reason = "its driver " + wanted + " is loaded but did not take it";
        a.advice = "plug the adapter in again; if it stays so, " + wanted + " does not know the id " + a.UsbId();
    } else if (driverBound == "usbfs" && brlttyRunning) {
        // Tested before the plain usbfs case, which would otherwise catch it: usbfs shows only
        // that some program holds the adapter, and brltty running is what puts a name to it.
        a.problem = "taken";
        a.driver = driverBound;
        a.reason = "brltty has taken it";
        a.advice = "remove the brltty package (it is for braille displays: `sudo apt remove brltty`), or stop it, then plug "
                   "the adapter in again";
    } else if (driverBound == "usbfs") {
        a.problem = "taken";
        a.driver = driverBound;
        a.reason = "a program has taken it through usbfs";
        a.advice = "close the program that holds it, then plug the adapter in again";
    } else {
        a.problem = "taken";
        a.driver = driverBound;
        a.reason = "the driver " + driverBound + " has taken it, not " + wanted;
        a.advice = "unbind it from " + driverBound + " (or remove what binds it there), then plug the adapter in again";
    }
}

// Codes are grouped by what the operator has to do, so two groups share driver_failed but differ
// in advice. The driver field is left as it was.
void ClassifyWindows(const SerialBridge& bridge, unsigned code, PortlessAdapter& a)
{
    a.bridge = bridge.name;
    a.code = code;
    const std::string n = std::to_string(code), driver = bridge.windowsDriver;
    switch (code) {
    case 1:   // not configured
    case 18:  // reinstall the drivers
    case 28:  // the drivers are not installed
        a.problem = "no_driver";
        a.reason = "no driver is installed for it (code " + n + ")";
        a.advice = "install the " + driver + " driver, then plug the adapter in again";
        break;
    case 22:  // disabled in Device Manager
    case 29:  // disabled by the firmware
        a.problem = "disabled";
        a.reason = "it is disabled (code " + n + ")";
        a.advice = "enable it in Device Manager (right-click it, Enable device)";
        break;
    case 10:  // cannot start
    case 37:  // the driver returned a failure
    case 43:  // stopped after it reported problems
        a.problem = "driver_failed";
        a.reason = "its driver could not start it (code " + n + ")";
        a.advice = "plug it into another USB port; if it stays so, install the " + driver + " driver again";
        break;
    case 31:  // cannot load the drivers
    case 32:  // the driver's service is disabled
    case 39:  // the driver is missing or corrupt
    case 48:  // the driver is blocked
    case 52:  // the driver's signature cannot be verified
        a.problem = "driver_failed";
        a.reason = "Windows cannot load its driver (code " + n + ")";
        a.advice = "install the " + driver + " driver again, a signed one from its maker";
        break;
    default:
        // Any other code still appears in the reason, so it can be looked up.
        a.problem = "problem";
        a.reason = "Windows reports a problem with it (code " + n + ")";
        a.advice = "open Device Manager, where it is marked, to see what Windows says";
    }
}

// Takes the ids from a Windows hardware id: USB\VID_1A86&PID_7523 gives 0x1a86 and 0x7523. On
// false, vid and pid are unchanged.
bool UsbIdOfHardwareId(const std::string& id, std::uint16_t& vid, std::uint16_t& pid)
{
    // Upper case only for the searches below; sscanf reads hex digits in either case.
    std::string upper;
    for (char c : id)
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const auto v = upper.find("VID_"), p = upper.find("PID_");
    // The npos tests must come before the additions, since npos + 8 wraps round to 7 and would
    // pass the length check. The 8 is the four-character prefix plus four digits.
    if (upper.rfind("USB\\", 0) != 0 || v == std::string::npos || p == std::string::npos || v + 8 > upper.size() ||
        p + 8 > upper.size())
        return false;
    // Both numbers are parsed before either output is written, so a bad PID does not leave a new
    // vid behind.
    unsigned a = 0, b = 0;
    if (std::sscanf(upper.c_str() + v + 4, "%4x", &a) != 1 || std::sscanf(upper.c_str() + p + 4, "%4x", &b) != 1)
        return false;
    vid = static_cast<std::uint16_t>(a);
    pid = static_cast<std::uint16_t>(b);
    return true;
}
