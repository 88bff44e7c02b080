/*
 * Turns a stop request from any thread into the signals that the upgrade polls. OnInterrupt
 * records the request in a lasting flag and then raises the signals; KeepStopRequest raises them
 * again from that flag after a reset. A separate mutex and condition variable let a closing
 * console wait for the command's end.
 */
#include "cli/Interrupts.h"

#include "cli/Outcome.h"
#include "engine/Signals.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_interactive{false};
std::atomic<std::int64_t> g_firstInteractiveMs{0};

// Closer together than this, two Ctrl-C are one key press seen twice (the terminal's and a
// parent's), not a user who insists.
constexpr std::int64_t kRepeatAfterMs = 500;

std::atomic<void (*)()> g_quitHook{nullptr};

std::mutex g_finishMutex;
std::condition_variable g_finishCv;
bool g_finished = false;

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void RaiseStopSignals()
{
    // The stop handshake's signals: every phase of the upgrade polls one of them.
    g_evStopCheck.SetEvent();
    g_evStopProgram.SetEvent();
    g_evStopQuery.SetEvent();
}

}  // namespace

bool Interrupted() { return g_interrupted.load(); }

void SetQuitAtOnceHook(void (*hook)()) { g_quitHook = hook; }

void OnInterrupt(StopRequest request)
{
    if (request == StopRequest::Interactive) {
        const std::int64_t now = NowMs();
        if (g_interactive.exchange(true)) {
            // With the first Ctrl-C at 1000 ms, one at 1300 only raises the signals again and one
            // at 1500 quits. The first time is not moved by later presses.
            if (now - g_firstInteractiveMs.load() >= kRepeatAfterMs) {
                if (auto hook = g_quitHook.load())
                    hook();
                // No destructors or exit handlers run, so the exit cannot hang on a worker that is
                // still busy.
                std::_Exit(kExitInterrupted);
            }
        } else {
            g_firstInteractiveMs = now;
        }
    }
    // The exchange lets one caller print the notice, however many requests arrive.
    if (!g_interrupted.exchange(true))
        std::fputs(request == StopRequest::Interactive
                       ? "\nkelmo_flash: interrupted; stopping at the next block (Ctrl-C again to quit at once)\n"
                       : "\nkelmo_flash: asked to terminate; stopping at the next block\n",
                   stderr);
    RaiseStopSignals();
}

void KeepStopRequest()
{
    if (Interrupted())
        RaiseStopSignals();
}

void MarkFinished()
{
    std::lock_guard lock(g_finishMutex);
    g_finished = true;
    g_finishCv.notify_all();
}

bool WaitFinished(int ms)
{
    std::unique_lock lock(g_finishMutex);
    // The predicate makes a finish that came before the wait return at once.
    return g_finishCv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_finished; });
}
