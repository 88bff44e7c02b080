#include "cli/Interrupts.h"

#include "platform/WinTypes.h"

#include <cstdio>
#include <io.h>

namespace {

// Windows ends the process a few seconds after a close, logoff or shutdown event, and at
// once when this handler returns from one: stop at the next block and give the worker that long.
constexpr int kCloseGraceMs = 4000;

BOOL WINAPI OnConsoleControl(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        OnInterrupt(StopRequest::Interactive);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        OnInterrupt(StopRequest::Terminate);
        WaitFinished(kCloseGraceMs);
        return TRUE;
    default:
        return FALSE;
    }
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
