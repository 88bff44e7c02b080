// Windows: every present USB device of a serial bridge that Device Manager marks with a problem.
#include "link/Adapters.h"

#include "platform/Utf16.h"

// clang-format off
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include <cstdlib>
#include <string>

namespace {

// Every string of a REG_MULTI_SZ property (hardware ids, compatible ids).
std::vector<std::string> Strings(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    // Zeroed, and offered to the call two characters short (4092 of 4096 bytes), so the list ends
    // in an empty string even if the stored value lacks its terminators. A longer value makes the
    // call fail and yields no strings.
    wchar_t buffer[2048] = {};
    std::vector<std::string> out;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, reinterpret_cast<BYTE*>(buffer),
                                           sizeof buffer - 2 * sizeof(wchar_t), nullptr))
        return out;
    // Each step skips a string and its terminator, and the empty string ends the walk: "A\0B\0\0"
    // gives A, then B.
    for (const wchar_t* p = buffer; *p; p += wcslen(p) + 1)
        out.push_back(Utf8(std::wstring_view(p)));
    return out;
}

}  // namespace

std::vector<PortlessAdapter> FindPortlessAdapters()
{
    std::vector<PortlessAdapter> found;
    const char* system = std::getenv("KELMO_ISP_SYSTEM_PORTS");
    if (system && std::string(system) == "0")
        return found;
    // All classes, because a device without a driver has not been put in the Ports class; the USB
    // enumerator narrows the set instead.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return found;
    SP_DEVINFO_DATA device{};
    // SetupAPI rejects the structure unless its size is set before the first call.
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        ULONG status = 0, problem = 0;
        if (CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) != CR_SUCCESS || !(status & DN_HAS_PROBLEM))
            continue;
        const auto ids = Strings(set, device, SPDRP_HARDWAREID);
        std::uint16_t vid = 0, pid = 0;
        // Hardware ids run from most to least specific, so the first is the one to parse.
        if (ids.empty() || !UsbIdOfHardwareId(ids.front(), vid, pid))
            continue;
        // Stays -1 unless a compatible id names the CDC ACM class, leaving KnownBridge only the
        // USB id to go by.
        int cls = -1, sub = -1;
        for (const std::string& c : Strings(set, device, SPDRP_COMPATIBLEIDS))
            if (c.find("Class_02&SubClass_02") != std::string::npos)
                cls = 2, sub = 2;
        const SerialBridge* bridge = KnownBridge(vid, pid, cls, sub);
        if (!bridge)
            continue;
        PortlessAdapter a;
        a.vid = vid;
        a.pid = pid;
        wchar_t text[512] = {};
        if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<BYTE*>(text),
                                              sizeof text - sizeof(wchar_t), nullptr))
            a.description = Utf8(std::wstring_view(text));
        if (a.description.empty())
            a.description = std::string(bridge->name) + " USB serial adapter";
        wchar_t instance[MAX_DEVICE_ID_LEN] = {};
        if (CM_Get_Device_IDW(device.DevInst, instance, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS)
            a.location = Utf8(std::wstring_view(instance));
        ClassifyWindows(*bridge, problem, a);
        found.push_back(a);
    }
    // The loop leaves a device only by continue, so the set is freed on every path; a return added
    // inside would leak it.
    SetupDiDestroyDeviceInfoList(set);
    return found;
}
