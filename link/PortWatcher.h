#pragma once
// Follows the serial ports as devices are plugged in and removed, by enumerating them again
// on each Poll: a USB serial device shows up in the enumeration the moment its driver binds,
// so polling about once a second needs no device-event plumbing and sees exactly what the
// port list shows.
#include "link/PortNames.h"

#include <vector>

class PortWatcher {
public:
    // Enumerates now; true when the ports differ from the last poll's (the first poll too).
    bool Poll();
    const std::vector<PortInfo>& Ports() const { return m_ports; }

private:
    std::vector<PortInfo> m_ports;
    bool m_polled = false;
};
