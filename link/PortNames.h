#pragma once
// Port numbers as the dialog counts them (1-based) and the devices they stand for.
#include <cstdint>
#include <string>
#include <vector>

struct PortInfo {
    PortInfo() = default;
    PortInfo(std::string device_, std::string description_, std::string name_)
        : device(std::move(device_)), description(std::move(description_)), name(std::move(name_))
    {
    }

    std::string device;       // what is opened: /dev/ttyACM0, a pseudo-terminal, \\.\COM3
    std::string description;  // what the device says it is, or what the system calls it
    std::string name;         // what the port list shows
    // The USB identity, where the port is a USB device (vid and pid 0 otherwise).
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string serial;
    // The USB port it is plugged into, as sysfs names it (1-1.3): the slot. A port of an adapter
    // with several, past its first, carries its interface too (1-1.3:1.1).
    std::string location;
    // Windows: the kernel's name of a port known only from the serial drivers' map
    // (\Device\Serial0), kept for scripts; the description says it in words.
    std::string kernelName;
    // False for a Windows COM number listed without a device behind it, so that an operator who
    // knows the number finds it in the dialog; `ports` and --match pass over it.
    bool present = true;

    bool IsUsb() const { return vid != 0 || pid != 0; }
    std::string UsbId() const;  // "1a86:7523", or empty
};

// Present serial devices, USB ones first (none with KELMO_ISP_SYSTEM_PORTS=0); then the
// entries of the folders listed in KELMO_ISP_PORT_DIRS, as they come and go (the way udev's
// /dev/serial/by-id does); then the paths listed in KELMO_ISP_EXTRA_PORTS. Colon-separated.
// On Linux, KELMO_ISP_USB_PORTS describes devices as USB ports (DEVICE,VID:PID,SERIAL,LOCATION;...),
// each listed while its DEVICE is there.
std::vector<PortInfo> EnumeratePorts();

// How the operator knows a device: COM3 for Windows' \\.\COM3, a path as it is.
std::string PortShownName(const std::string& device);

#ifndef _WIN32
// The slot of a tty from the sysfs path its device link resolves to: "1-1.3", or "1-1.3:1.1"
// for a second port of one adapter; empty when it is no USB device.
std::string UsbSlotOfSysfsPath(const std::string& path);
#endif

// Whether two names stand for the same device (a link and its target, say).
bool SameDevice(const std::string& a, const std::string& b);

// The process's port table: enumerated on first use, or set by a caller that names a device.
const std::vector<PortInfo>& PortTable();
void SetPortTable(std::vector<PortInfo> ports);
// Device path of port n (1-based); empty when there is no such port.
std::string PortDevicePath(int n);

// The one port of ports matching "usb:VID:PID[:SERIAL]" (hex ids). False with a reason that
// names the candidates when none or several match, or when selector is malformed.
// Every USB port of ports that matches selector, in their order; false with a reason when
// selector is malformed.
bool MatchUsbPorts(const std::vector<PortInfo>& ports, const std::string& selector, std::vector<PortInfo>& matching,
                   std::string& error);
bool FindUsbPort(const std::vector<PortInfo>& ports, const std::string& selector, std::string& device, std::string& error);
