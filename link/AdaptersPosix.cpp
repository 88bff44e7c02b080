// Linux: every USB interface of a serial bridge in sysfs that has no tty below it.
#include "link/Adapters.h"
#include "link/PortNames.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Root()
{
    const char* root = std::getenv("KELMO_ISP_SYSFS");
    return root && *root ? root : "/sys";
}

// A sysfs attribute's first line; empty when it is not there. Bounded: a device's strings are short.
std::string Attribute(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    return line.substr(0, 256);
}

int HexAttribute(const std::string& path)
{
    const std::string text = Attribute(path);
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 16);
    return text.empty() || end == text.c_str() || v < 0 || v > 0xFFFF ? -1 : static_cast<int>(v);
}

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The interface has a tty: a usb-serial driver's ttyUSB0 below it, or cdc_acm's tty/ttyACM0.
bool HasTty(const std::string& interface)
{
    for (const std::string& name : Entries(interface))
        if (name.rfind("tty", 0) == 0)
            return name != "tty" || !Entries(interface + "/tty").empty();
    return false;
}

std::string DriverOf(const std::string& interface)
{
    char target[4096];
    const ssize_t n = readlink((interface + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    const std::string path(target, static_cast<std::size_t>(n));
    return path.substr(path.find_last_of('/') + 1);
}

// A braille display daemon: it claims common USB serial bridges for its displays.
bool BrlttyRunning()
{
    for (const std::string& pid : Entries("/proc"))
        if (pid.find_first_not_of("0123456789") == std::string::npos && Attribute("/proc/" + pid + "/comm") == "brltty")
            return true;
    return false;
}

}  // namespace

std::vector<PortlessAdapter> FindPortlessAdapters()
{
    std::vector<PortlessAdapter> found;
    const char* system = std::getenv("KELMO_ISP_SYSTEM_PORTS");
    const char* sysfs = std::getenv("KELMO_ISP_SYSFS");
    // Tests and demos list only their emulators (or a sysfs tree of their own).
    if (system && std::string(system) == "0" && !(sysfs && *sysfs))
        return found;
    const std::string root = Root(), devices = root + "/bus/usb/devices";
    int brltty = -1;  // looked at only when it matters
    for (const std::string& name : Entries(devices)) {
        const auto colon = name.find(':');
        if (colon == std::string::npos)
            continue;  // a device, not one of its interfaces
        const std::string interface = devices + "/" + name, device = devices + "/" + name.substr(0, colon);
        const int vid = HexAttribute(device + "/idVendor"), pid = HexAttribute(device + "/idProduct");
        if (vid < 0 || pid < 0)
            continue;
        const int cls = HexAttribute(interface + "/bInterfaceClass");
        const SerialBridge* bridge = KnownBridge(static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid), cls,
                                                 HexAttribute(interface + "/bInterfaceSubClass"));
        if (!bridge || HasTty(interface))
            continue;
        const std::string driver = DriverOf(interface);
        if (driver == bridge->linuxDriver)
            continue;  // its tty is being made
        // A bridge's serial interface is vendor-specific (or unclassed); for CDC ACM, the modem
        // interface that holds the tty. Other interfaces of the same device are no port.
        if (std::string(bridge->name) == "CDC ACM" || cls == 0xff || cls == 0x00) {
            PortlessAdapter a;
            a.vid = static_cast<std::uint16_t>(vid);
            a.pid = static_cast<std::uint16_t>(pid);
            a.description = Attribute(device + "/product");
            if (a.description.empty())
                a.description = std::string(bridge->name) + " USB serial adapter";
            a.serial = Attribute(device + "/serial");
            a.location = UsbSlotOfSysfsPath("/" + name.substr(0, colon) + "/" + name);
            if (driver == "usbfs" && brltty < 0)
                brltty = BrlttyRunning() ? 1 : 0;
            ClassifyLinux(*bridge, driver, Exists(root + "/module/" + bridge->linuxDriver), brltty == 1, a);
            found.push_back(a);
        }
    }
    return found;
}
