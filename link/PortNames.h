#pragma once
// Port numbers as the dialog counts them (1-based) and the devices they stand for.
#include <string>
#include <vector>

struct PortInfo {
    std::string device;       // what is opened: /dev/ttyACM0, a pseudo-terminal, \\.\COM3
    std::string description;  // what the system says the device is
    std::string name;         // what the port list shows: the path here, COM3 on Windows
};

// Present serial devices (none with KELMO_ISP_SYSTEM_PORTS=0), then the paths listed in
// KELMO_ISP_EXTRA_PORTS (colon-separated).
std::vector<PortInfo> EnumeratePorts();

// The process's port table: enumerated on first use, or set by a caller that names a device.
const std::vector<PortInfo>& PortTable();
void SetPortTable(std::vector<PortInfo> ports);
// Device path of port n (1-based); empty when there is no such port.
std::string PortDevicePath(int n);
