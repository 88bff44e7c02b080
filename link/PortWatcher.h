#pragma once
// Follows the serial ports as devices are plugged in and removed, by enumerating them again
// on each Poll: a USB serial device shows up in the enumeration the moment its driver binds,
// so polling about once a second needs no device-event plumbing and sees exactly what the
// port list shows.
#include "link/Adapters.h"
#include "link/PortNames.h"

#include <vector>

class PortWatcher {
public:
    // withAdapters: also the USB serial adapters that have no port (for people to be told why).
    explicit PortWatcher(bool withAdapters = false) : m_withAdapters(withAdapters) {}
    // Enumerates now; true when the ports differ from the last poll's (the first poll too).
    bool Poll();
    const std::vector<PortInfo>& Ports() const { return m_ports; }
    const std::vector<PortlessAdapter>& Adapters() const { return m_adapters; }

private:
    bool m_withAdapters;
    std::vector<PortInfo> m_ports;
    std::vector<PortlessAdapter> m_adapters;
    bool m_polled = false;
};
