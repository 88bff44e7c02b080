/*
 * Turns the port a user typed into a device path, finds the enumeration's entry for that path, and
 * words a failed open as advice. PortIdentity goes through ResolvePort, so both read an argument
 * the same way. List numbers are looked up in a fresh enumeration on each call, and no state is
 * kept between calls.
 */
#include "cli/PortAccess.h"

#include "cli/Interrupts.h"
#include "link/PortNames.h"

#include <cerrno>
#include <cstring>

namespace {

bool AllDigits(const std::string& s)
{
    // The empty test is needed: a search in an empty string finds no wrong character either, and
    // "COM" alone would pass as a number.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool ResolvePort(const std::string& arg, std::string& device, std::string& error)
{
    if (arg.compare(0, 4, "usb:") == 0)
        return FindUsbPort(EnumeratePorts(), arg, device, error);
    std::string number;
    if (AllDigits(arg))
        number = arg;
    else if (arg.size() > 3 && (arg.compare(0, 3, "COM") == 0 || arg.compare(0, 3, "com") == 0) && AllDigits(arg.substr(3)))
        number = arg.substr(3);
    // Whatever is neither usb: nor a number is taken as a device path, unchecked; a wrong one
    // shows up when it is opened.
    if (number.empty()) {
        device = arg;
        return true;
    }
#ifdef _WIN32
    // COM7 is COM7 wherever it stands in the list (present ports come first), past COM255 too.
    if (!AllDigits(arg)) {
        device = "\\\\.\\COM" + std::to_string(number.size() > 9 ? 0UL : std::stoul(number));
        return true;
    }
#endif
    const auto ports = EnumeratePorts();
    // No machine has a billion ports; longer numbers would not even fit the conversion.
    const unsigned long n = number.size() > 9 ? 0 : std::stoul(number);
    // Ports count from 1. Both a typed 0 and a number of ten or more digits arrive here as 0 and
    // are refused.
    if (n < 1 || n > ports.size()) {
        error = "there is no port " + arg + ": this machine has " + std::to_string(ports.size()) +
                " serial port(s) (see `kelmo_flash ports`)";
        return false;
    }
    device = ports[n - 1].device;
    return true;
}

PortInfo PortIdentity(const std::string& arg)
{
    std::string device, error;
    if (!ResolvePort(arg, device, error))
        return {};
    // The resolved path is looked up again because ResolvePort gives only the device, not its USB
    // identity.
    for (const PortInfo& port : EnumeratePorts())
        if (SameDevice(port.device, device))
            return port;
    return PortInfo(device, "", device);
}

std::string DescribeOpenError(int err, const std::string& device)
{
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return device + " does not exist: is the scanner plugged in? `kelmo_flash ports` lists the ports present";
    case EACCES:
    case EPERM: {
        // The two ways in: the device's group, or a rule for this one scanner.
        const std::string hint = AccessHint(device);
        return "permission denied on " + device + (hint.empty() ? "" : ": " + hint + ";") +
               " or let the user at the desk use this scanner with a udev rule: `kelmo_flash udev-rule -p " + device +
               " | sudo tee /etc/udev/rules.d/70-kelmo-scanner.rules`, then plug it in again";
    }
    case EBUSY:
        return device + " is in use by another program; close it and try again";
    case ENOTTY:
        return device + " is not a serial port";
    default:
        return "cannot open " + device + ": " + std::strerror(err);
    }
}
