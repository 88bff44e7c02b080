#include "link/PortNames.h"

#include <libserialport.h>

#include <cstdlib>

std::vector<PortInfo> EnumeratePorts()
{
    std::vector<PortInfo> ports;
    // Tests and demos list only their emulators, so nothing can open a real port by accident.
    const char* system = std::getenv("KELMO_ISP_SYSTEM_PORTS");
    const bool listSystem = !(system && std::string(system) == "0");
    sp_port** list = nullptr;
    if (listSystem && sp_list_ports(&list) == SP_OK && list) {
        for (int i = 0; list[i]; ++i) {
            const char* name = sp_get_port_name(list[i]);
            const char* desc = sp_get_port_description(list[i]);
            if (name)
                ports.push_back({name, desc ? desc : "", name});
        }
        sp_free_port_list(list);
    }
    if (const char* extra = std::getenv("KELMO_ISP_EXTRA_PORTS")) {
        std::string all = extra;
        std::size_t start = 0;
        while (start <= all.size()) {
            const std::size_t end = all.find(':', start);
            const std::string path = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!path.empty())
                ports.push_back({path, "listed in KELMO_ISP_EXTRA_PORTS", path});
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return ports;
}

