/*
 * Lists the ports afresh, with the portless adapters if asked for, and replaces both stored lists
 * together when either differs from the last poll.
 */
#include "link/PortWatcher.h"

namespace {

// Compares by position, so the same ports in another order count as different; a change in
// description alone does not.
bool Same(const std::vector<PortInfo>& a, const std::vector<PortInfo>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].device != b[i].device || a[i].name != b[i].name || a[i].serial != b[i].serial)
            return false;
    return true;
}

}  // namespace

bool PortWatcher::Poll()
{
    std::vector<PortInfo> now = EnumeratePorts();
    std::vector<PortlessAdapter> adapters = m_withAdapters ? FindPortlessAdapters() : std::vector<PortlessAdapter>();
    const auto sameAdapters = [&] {
        if (adapters.size() != m_adapters.size())
            return false;
        for (std::size_t i = 0; i < adapters.size(); ++i)
            if (adapters[i].Message() != m_adapters[i].Message() || adapters[i].location != m_adapters[i].location)
                return false;
        return true;
    };
    // Without m_polled, a first poll that finds nothing would match the empty members and report
    // no change.
    const bool changed = !m_polled || !Same(now, m_ports) || !sameAdapters();
    m_polled = true;
    if (changed) {
        m_ports = std::move(now);
        m_adapters = std::move(adapters);
    }
    return changed;
}
