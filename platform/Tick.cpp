/*
 * Supplies the millisecond counter and the sleep where Windows does not; cut to 32 bits, the
 * counter wraps about every 49.7 days.
 */
#include "platform/Tick.h"

#ifndef _WIN32

#include <chrono>
#include <thread>

DWORD GetTickCount()
{
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void Sleep(DWORD ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

#endif
