#pragma once
#include "link/PortNames.h"

#include <string>

// PORT as the user gave it: a device path, COMn or n (the n-th line of `ports`).
bool ResolvePort(const std::string& arg, std::string& device, std::string& error);

// The port PORT names as the enumeration knows it, USB identity and all; only the device when
// it is not listed, nothing when PORT names none.
PortInfo PortIdentity(const std::string& arg);

// What to tell a user whose port would not open (errno from the link), and what to do.
std::string DescribeOpenError(int err, const std::string& device);
