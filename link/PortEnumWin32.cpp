#include "link/PortNames.h"

#include "link/WindowsDeviceId.h"
#include "platform/Utf16.h"

// clang-format off
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

// The number of "COM7", or 0 for anything else (LPT1, a name of a driver's own).
int ComNumber(const std::string& name)
{
    if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0 || name.find_first_not_of("0123456789", 3) != std::string::npos)
        return 0;
    const long n = std::strtol(name.c_str() + 3, nullptr, 10);
    return n > 0 && n < 100000 ? static_cast<int>(n) : 0;
}

std::wstring RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    wchar_t buffer[1024] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(buffer), sizeof buffer - sizeof(wchar_t),
                                           nullptr))
        return {};
    return buffer;  // the first string of a list
}

// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(1)" -> "3.1": the hub ports down to the device,
// as a bench's sockets are told apart.
std::string UsbPortPath(const std::string& location)
{
    std::string path;
    for (std::size_t at = location.find("USB("); at != std::string::npos; at = location.find("USB(", at + 4)) {
        if (at >= 4 && location.compare(at - 4, 4, "ROOT") == 0)
            continue;  // USBROOT(n) is the controller, not a port
        const std::size_t close = location.find(')', at);
        if (close == std::string::npos)
            break;
        path += (path.empty() ? "" : ".") + location.substr(at + 4, close - at - 4);
    }
    return path;
}

// The serial number of a composite device's interface lives with its parent, the device.
std::string ParentInstanceId(DEVINST instance)
{
    DEVINST parent = 0;
    wchar_t id[MAX_DEVICE_ID_LEN] = {};
    if (CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS || CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return {};
    return Utf8(id);
}

using FoundPorts = std::map<int, std::vector<PortInfo>>;

// Whether the system has the device running now, not merely installed.
bool Started(DEVINST instance)
{
    ULONG status = 0, problem = 0;
    return CM_Get_DevNode_Status(&status, &problem, instance, 0) == CR_SUCCESS && (status & DN_STARTED) != 0;
}

// Every serial port SetupAPI knows of, by COM number; two devices given one number both kept,
// the one running first.
void AddSetupApiPorts(FoundPorts& found)
{
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        std::string portName;
        if (HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ); key != INVALID_HANDLE_VALUE) {
            wchar_t value[64] = {};
            DWORD size = sizeof value - sizeof(wchar_t);
            if (RegQueryValueExW(key, L"PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS)
                portName = Utf8(value);
            RegCloseKey(key);
        }
        const int n = ComNumber(portName);
        if (n == 0)
            continue;
        PortInfo info("\\\\.\\" + portName, Utf8(RegistryProperty(set, device, SPDRP_FRIENDLYNAME)), portName);
        wchar_t instance[MAX_DEVICE_ID_LEN] = {};
        WindowsUsbId usb;
        if (SetupDiGetDeviceInstanceIdW(set, &device, instance, MAX_DEVICE_ID_LEN, nullptr) && ParseWindowsDeviceId(Utf8(instance), usb)) {
            if (usb.serial.empty() && usb.interface >= 0) {
                WindowsUsbId parent;
                if (ParseWindowsDeviceId(ParentInstanceId(device.DevInst), parent))
                    usb.serial = parent.serial;
            }
            info.vid = usb.vid;
            info.pid = usb.pid;
            info.serial = usb.serial;
            info.location = UsbPortPath(Utf8(RegistryProperty(set, device, SPDRP_LOCATION_PATHS)));
            if (info.location.empty())
                info.location = Utf8(RegistryProperty(set, device, SPDRP_LOCATION_INFORMATION));
            // A second port of one adapter is a socket of its own.
            if (usb.interface > 0 && !info.location.empty())
                info.location += ":1." + std::to_string(usb.interface);
        }
        auto& same = found[n];
        if (Started(device.DevInst))
            same.insert(std::find_if(same.begin(), same.end(), [](const PortInfo& p) { return !p.present; }), info);
        else {
            info.present = false;  // installed, not running: listed after, still usable by name
            same.push_back(info);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    // One not running is still what the operator may mean by its number; only the ordering
    // above used the mark.
    for (auto& [n, same] : found)
        for (PortInfo& p : same)
            p.present = true;
}

// A kernel device name an operator can read: "\Device\Serial0" is a serial port,
// "\Device\VCP0" a USB serial port by its driver. The name itself stays for `ports --json`.
std::string KernelPortWords(const std::string& kernel)
{
    std::string driver = kernel.substr(kernel.find_last_of('\\') + 1);
    while (!driver.empty() && std::isdigit(static_cast<unsigned char>(driver.back())))
        driver.pop_back();
    std::string lower = driver;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "serial" || lower.empty())
        return "Serial port";
    if (lower.find("usb") != std::string::npos || lower == "vcp")
        return "USB serial port (" + driver + " driver)";
    return "Serial port (" + driver + " driver)";
}

// Where SetupAPI says nothing (a driver without a Ports-class device, Wine): the COM names
// the serial drivers have published. Values of any length: one long name must not hide the rest.
void AddSerialCommPorts(FoundPorts& found)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    FoundPorts kernel;
    std::vector<wchar_t> name(256), data(64);
    for (DWORD i = 0;;) {
        DWORD nameSize = static_cast<DWORD>(name.size()), dataSize = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t)), type = 0;
        const LONG rc = RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &dataSize);
        if (rc == ERROR_MORE_DATA && name.size() < 32768) {
            // Room for the longest there can be, then the same value again.
            name.resize(32768);
            data.resize(std::max<std::size_t>(data.size() * 4, dataSize / sizeof(wchar_t) + 2));
            continue;
        }
        ++i;
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS || type != REG_SZ)
            continue;
        data[std::min<std::size_t>(dataSize / sizeof(wchar_t), data.size() - 1)] = 0;
        const std::string portName = Utf8(data.data());
        const std::string device = Utf8(std::wstring(name.data(), nameSize));
        if (const int n = ComNumber(portName); n > 0 && !found.count(n)) {
            PortInfo info("\\\\.\\" + portName, KernelPortWords(device), portName);
            info.kernelName = device;
            kernel[n].push_back(info);
        }
    }
    RegCloseKey(key);
    for (auto& [n, same] : kernel)
        found[n] = same;
}

}  // namespace

// The ports present, USB ones first, each as "COMn  description (VID:PID)": the number first,
// as the operator matches it against the system's device list, whatever a narrow list cuts;
// then the rest of COM1..COM255 as plain numbers, so that an operator who knows one finds it.
std::vector<PortInfo> EnumeratePorts()
{
    FoundPorts found;
    AddSetupApiPorts(found);
    AddSerialCommPorts(found);
    std::vector<PortInfo> ports;
    for (auto& [n, same] : found)
        for (PortInfo& info : same) {
            if (info.IsUsb())
                info.name += "  " + info.description + " (" + info.UsbId() + ")";
            else if (!info.description.empty() && info.description != info.name)
                info.name += "  " + info.description;
            ports.push_back(info);
        }
    std::stable_partition(ports.begin(), ports.end(), [](const PortInfo& p) { return p.IsUsb(); });
    for (int n = 1; n <= 255; ++n)
        if (!found.count(n)) {
            PortInfo absent("\\\\.\\COM" + std::to_string(n), "", "COM" + std::to_string(n));
            absent.present = false;
            ports.push_back(absent);
        }
    return ports;
}

bool SameDevice(const std::string& a, const std::string& b)
{
    // \\.\COM7, COM7 and com7 are one port.
    const auto bare = [](const std::string& s) { return s.rfind("\\\\.\\", 0) == 0 ? s.substr(4) : s; };
    return _stricmp(bare(a).c_str(), bare(b).c_str()) == 0;
}
