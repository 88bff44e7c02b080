#pragma once
#include "platform/WinTypes.h"

#ifndef _WIN32
// Milliseconds of a steady clock, wrapping at 2^32 like the system tick counter.
DWORD GetTickCount();
void Sleep(DWORD ms);
#endif
