#include "cli/Interrupts.h"

#include "cli/Outcome.h"
#include "engine/Signals.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<bool> g_interrupted{false};
}  // namespace

bool Interrupted() { return g_interrupted.load(); }

void OnInterrupt()
{
    if (g_interrupted.exchange(true))
        std::_Exit(kExitInterrupted);  // asked twice: the user will not wait
    std::fputs("\nkelmo_flash: interrupted; stopping at the next block (Ctrl-C again to quit at once)\n", stderr);
    // The stop handshake's signals: every phase of the upgrade polls one of them.
    g_evStopCheck.SetEvent();
    g_evStopProgram.SetEvent();
    g_evStopQuery.SetEvent();
}
