#include "link/PortNames.h"

#include <mutex>
#include <optional>

namespace {
std::mutex g_tableMutex;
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
    if (n < 1 || static_cast<std::size_t>(n) > table.size())
        return {};
    return table[static_cast<std::size_t>(n) - 1].device;
}
