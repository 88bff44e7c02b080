#include "link/UdevRule.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// What the device reports goes into a rule: only characters that cannot end a quoted value,
// start another key or a substitution.
bool SafeForRule(const std::string& value)
{
    return !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
}

// A comment line: the device's own description, without anything that would end the line.
std::string CommentText(std::string text)
{
    std::replace_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, ' ');
    return text;
}

}  // namespace

bool MakeUdevRule(const PortInfo& port, bool withSerial, std::string& rule, std::string& error)
{
    if (!port.IsUsb()) {
        error = port.device + " is not a USB device: a rule needs the scanner's USB vendor and product ids";
        return false;
    }
    if (withSerial && !SafeForRule(port.serial)) {
        error = port.serial.empty() ? port.device + " reports no serial number: leave out --serial"
                                    : "the serial number " + port.device + " reports cannot be put in a rule safely: leave out --serial";
        return false;
    }
    char ids[64];
    std::snprintf(ids, sizeof ids, "ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\"", port.vid, port.pid);
    rule = "# " + CommentText(port.description) + " (" + port.UsbId() + (withSerial ? ", serial " + port.serial : "") + ")\n";
    rule += "# For the user logged in at the desk, and kept away from ModemManager. Install with:\n"
            "#   kelmo_flash udev-rule -p PORT | sudo tee /etc/udev/rules.d/70-kelmo-scanner.rules\n"
            "#   sudo udevadm control --reload && sudo udevadm trigger\n";
    rule += "SUBSYSTEM==\"tty\", " + std::string(ids);
    if (withSerial)
        rule += ", ATTRS{serial}==\"" + port.serial + "\"";
    rule += ", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
    return true;
}
