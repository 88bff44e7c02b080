#pragma once
// USB serial adapters that are plugged in but have no port: no driver, a driver that failed, or
// another driver or program that took the device. The port list names them, with why and what
// to do, and never offers one as a port to open.
#include <cstdint>
#include <string>
#include <vector>

struct PortlessAdapter {
    std::uint16_t vid = 0, pid = 0;
    std::string description;  // what the device says it is, else its bridge
    std::string serial;
    std::string location;  // Linux: the USB slot (1-1.3); Windows: the device instance id
    std::string bridge;    // FTDI, CH34x, CP210x, PL2303, CDC ACM
    // For scripts: no_driver, driver_not_matched, taken, disabled, driver_failed, problem.
    std::string problem;
    std::string driver;  // Linux: the driver it wants, or the one that has it
    unsigned code = 0;   // Windows: the device's problem code
    std::string reason;  // in words (English: shown in the user's language)
    std::string advice;  // what to do

    std::string UsbId() const;
    // "FT232R USB UART (0403:6001): no port", as a port list's item; the message window's
    // text with the reason and the advice on lines of their own (both in English: a window
    // shows them translated); and one line with all three, in the user's language.
    std::string ListItem() const;
    std::string Message() const;
    std::string Line() const;
};

// The serial bridges we know, by USB id or, for CDC ACM, interface class.
struct SerialBridge {
    const char* name;
    std::uint16_t vid;
    std::uint16_t pid;       // 0: any of this vendor's
    const char* linuxDriver;
    const char* windowsDriver;  // whose driver to install on Windows
};
const SerialBridge* KnownBridge(std::uint16_t vid, std::uint16_t pid, int interfaceClass, int interfaceSubclass);

// Linux: what sysfs says of an adapter's interface, made into words. driverBound is empty when
// no driver has it; brlttyRunning when a braille display daemon runs (it takes such adapters
// through usbfs).
void ClassifyLinux(const SerialBridge& bridge, const std::string& driverBound, bool moduleLoaded, bool brlttyRunning,
                   PortlessAdapter& adapter);
// Windows: a device with problem code (Device Manager's "Code N"), made into words.
void ClassifyWindows(const SerialBridge& bridge, unsigned problemCode, PortlessAdapter& adapter);
// Windows: the USB id in a hardware id (USB\VID_0403&PID_6001&REV_0600); false when it has none.
bool UsbIdOfHardwareId(const std::string& hardwareId, std::uint16_t& vid, std::uint16_t& pid);

// The adapters present now that have no port (none with KELMO_ISP_SYSTEM_PORTS=0, as the ports).
// Linux reads $KELMO_ISP_SYSFS (default /sys); Windows asks SetupAPI and the configuration manager.
std::vector<PortlessAdapter> FindPortlessAdapters();
