#pragma once
// What a Windows device instance id (or hardware id) tells of a USB serial port:
//   USB\VID_0403&PID_6001\A50285BI                 serial A50285BI
//   USB\VID_1A86&PID_7523\5&2C3F1A0&0&3            no serial: Windows made that id up
//   USB\VID_2341&PID_8036&MI_00\6&3A7C1F2&0&0000   interface 0 of a composite device
//   FTDIBUS\VID_0403+PID_6001+A50285BIA\0000        FTDI's own bus: serial A50285BI, port A
// Pure text, so that it is tested where Windows is not.
#include <cstdint>
#include <string>

struct WindowsUsbId {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string serial;   // empty when the device reports none
    int interface = -1;   // MI_nn, or the FTDI port letter (A = 0); -1 when not said
};

// False for an id that names no USB vendor and product.
bool ParseWindowsDeviceId(const std::string& id, WindowsUsbId& out);
