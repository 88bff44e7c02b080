#pragma once
#include "platform/WinTypes.h"

#include <string>

// Measures every template text against its control in every shipped language; 0 when all fit.
int RunFitCheck(HINSTANCE instance, const std::string& result);
