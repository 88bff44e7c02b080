#include "cli/Interrupts.h"

#include "platform/WinTypes.h"

#include <cstdio>
#include <io.h>

namespace {

BOOL WINAPI OnConsoleControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    OnInterrupt();
    return TRUE;
}

}  // namespace

InterruptHandling::InterruptHandling()
{
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

InterruptHandling::~InterruptHandling()
{
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

std::string AccessHint(const std::string&) { return {}; }
