#pragma once
// A udev rule that gives the user logged in at the desk one scanner, by its USB identity, and
// keeps ModemManager from probing it in the middle of an upgrade. Never a rule for every
// serial device, and never a world-writable mode.
#include "link/PortNames.h"

#include <string>

// The rule for port, with its serial number when withSerial. False with a reason when the port
// has no USB identity, or when a value from the device could not stand in a rule safely.
bool MakeUdevRule(const PortInfo& port, bool withSerial, std::string& rule, std::string& error);
