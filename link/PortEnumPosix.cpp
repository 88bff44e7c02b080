#include "link/PortNames.h"

#include <libserialport.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <climits>
#include <unistd.h>

namespace {

// The non-empty pieces of text between separators.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty())
            parts.push_back(std::move(part));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

std::vector<std::string> SplitColons(const char* text) { return text ? Split(text, ':') : std::vector<std::string>(); }

// The USB port a tty hangs off, as the kernel names it in sysfs: what its device link resolves to.
std::string UsbLocation(const std::string& device)
{
    const std::string name = device.substr(device.find_last_of('/') + 1);
    char resolved[PATH_MAX];
    if (!realpath(("/sys/class/tty/" + name + "/device").c_str(), resolved))
        return {};
    return UsbSlotOfSysfsPath(resolved);
}

PortInfo Describe(sp_port* port)
{
    const char* name = sp_get_port_name(port);
    const char* desc = sp_get_port_description(port);
    PortInfo info(name, desc ? desc : "", name);
    int vid = 0, pid = 0;
    if (sp_get_port_transport(port) == SP_TRANSPORT_USB && sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
        info.vid = static_cast<std::uint16_t>(vid);
        info.pid = static_cast<std::uint16_t>(pid);
        if (const char* product = sp_get_port_usb_product(port))
            info.description = product;
        if (const char* serial = sp_get_port_usb_serial(port))
            info.serial = serial;
        info.location = UsbLocation(info.device);
        // What the device says it is first, so the operator can tell the scanner; the path stays.
        info.name = info.description + " (" + info.UsbId() + ")  " + info.device;
    }
    return info;
}

// Entries of a folder of port links, sorted, as /dev/serial/by-id holds them.
void AddFolder(const std::string& folder, std::vector<PortInfo>& ports)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st{};
        if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))  // a link whose device has gone is no port
            ports.emplace_back(path, name, name + "  " + path);
    }
}

// KELMO_ISP_USB_PORTS: emulators presented as USB scanners, "DEVICE,VID:PID,SERIAL,LOCATION"
// entries separated by ';', so that what a USB port carries (identity, serial, slot) can be
// tried without the hardware.
void AddDescribedUsb(const char* text, std::vector<PortInfo>& ports)
{
    for (const std::string& entry : text ? Split(text, ';') : std::vector<std::string>()) {
        std::vector<std::string> field;
        std::size_t start = 0;
        for (std::size_t comma; (comma = entry.find(',', start)) != std::string::npos; start = comma + 1)
            field.push_back(entry.substr(start, comma - start));
        field.push_back(entry.substr(start));
        field.resize(4);
        unsigned vid = 0, pid = 0;
        if (field[0].empty() || std::sscanf(field[1].c_str(), "%4x:%4x", &vid, &pid) != 2)
            continue;
        // A device that is not there is not plugged in: such a port comes and goes as a real one.
        struct stat st {};
        if (stat(field[0].c_str(), &st) != 0)
            continue;
        PortInfo info(field[0], "described in KELMO_ISP_USB_PORTS", field[0]);
        info.vid = static_cast<std::uint16_t>(vid);
        info.pid = static_cast<std::uint16_t>(pid);
        info.serial = field[2];
        info.location = field[3];
        ports.push_back(info);
    }
}

}  // namespace

std::string UsbSlotOfSysfsPath(const std::string& path)
{
    // .../usb1/1-1/1-1.3/1-1.3:1.0[/ttyUSB0]: the last folder named like a USB port is the
    // slot; the interface folder below it tells the ports of one adapter apart.
    std::string location, interface;
    for (const std::string& part : Split(path, '/')) {
        if (part.find('-') != std::string::npos && part.find_first_not_of("0123456789-.") == std::string::npos) {
            location = part;
            interface.clear();
        } else if (!location.empty() && part.rfind(location + ":", 0) == 0) {
            interface = part.substr(location.size() + 1);
        }
    }
    // Interface 0 (in whichever configuration: a gadget's may be 2) is the slot itself, as jobs
    // have always named it; a second port of a dual adapter is a socket of its own.
    const std::size_t dot = interface.find('.');
    return interface.empty() || (dot != std::string::npos && interface.substr(dot + 1) == "0") ? location : location + ":" + interface;
}

std::vector<PortInfo> EnumeratePorts()
{
    std::vector<PortInfo> ports;
    // Tests and demos list only their emulators, so nothing can open a real port by accident.
    const char* system = std::getenv("KELMO_ISP_SYSTEM_PORTS");
    const bool listSystem = !(system && std::string(system) == "0");
    sp_port** list = nullptr;
    if (listSystem && sp_list_ports(&list) == SP_OK && list) {
        for (int i = 0; list[i]; ++i)
            if (sp_get_port_name(list[i]))
                ports.push_back(Describe(list[i]));
        sp_free_port_list(list);
    }
    AddDescribedUsb(std::getenv("KELMO_ISP_USB_PORTS"), ports);
    std::stable_partition(ports.begin(), ports.end(), [](const PortInfo& p) { return p.IsUsb(); });
    for (const std::string& folder : SplitColons(std::getenv("KELMO_ISP_PORT_DIRS")))
        AddFolder(folder, ports);
    for (const std::string& path : SplitColons(std::getenv("KELMO_ISP_EXTRA_PORTS")))
        ports.emplace_back(path, "listed in KELMO_ISP_EXTRA_PORTS", path);
    return ports;
}

bool SameDevice(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    char ra[PATH_MAX], rb[PATH_MAX];
    return realpath(a.c_str(), ra) && realpath(b.c_str(), rb) && std::string(ra) == rb;
}
