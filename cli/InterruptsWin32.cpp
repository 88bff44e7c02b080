#include "cli/Interrupts.h"
#include "cli/StationScreen.h"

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
bool IsTerminal(std::FILE* out) { return _isatty(_fileno(out)) != 0; }

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

HANDLE ConsoleOf(std::FILE* out) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out))); }

}  // namespace

bool CanRedrawInPlace(std::FILE* out)
{
    // Escapes move the cursor only once the console is asked to read them; older consoles
    // refuse, and get one line per event.
    DWORD mode = 0;
    HANDLE h = ConsoleOf(out);
    return _isatty(_fileno(out)) && GetConsoleMode(h, &mode) &&
           SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int TerminalColumns(std::FILE* out)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(ConsoleOf(out), &info))
        return 80;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 10 ? columns : 80;
}

std::string AccessHint(const std::string&) { return {}; }
