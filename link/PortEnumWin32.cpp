#include "link/PortNames.h"

// Port n is COMn, as Windows names them; the list holds COM1 to COM255.
std::vector<PortInfo> EnumeratePorts()
{
    std::vector<PortInfo> ports;
    for (int n = 1; n <= 255; ++n) {
        const std::string name = "COM" + std::to_string(n);
        ports.emplace_back("\\\\.\\" + name, "", name);
    }
    return ports;
}

bool SameDevice(const std::string& a, const std::string& b) { return a == b; }
