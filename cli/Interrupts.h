#pragma once
#include <cstdio>
// Ctrl-C (and a request to terminate) becomes the stop handshake's signals, for as long as
// an InterruptHandling lives. Make it before any other thread.
#include <string>
#include <thread>

class InterruptHandling {
public:
    InterruptHandling();
    ~InterruptHandling();
    InterruptHandling(const InterruptHandling&) = delete;
    InterruptHandling& operator=(const InterruptHandling&) = delete;

private:
    std::thread m_thread;
};

enum class StopRequest {
    Interactive,  // Ctrl-C: asked again a moment later, the user will not wait
    Terminate,    // SIGTERM, a closing console: always the orderly stop, however often
};

bool Interrupted();
// Sets the stop signals; an interactive request repeated after a moment ends the process.
void OnInterrupt(StopRequest request);
// Runs hook just before a repeated Ctrl-C ends the process (a station kills its children).
void SetQuitAtOnceHook(void (*hook)());
// Sets the stop signals again if a stop was asked for: a reset of the signals (Upgrade's,
// before its worker starts) must not swallow a request that came first.
void KeepStopRequest();

// The command has printed its outcome; a console being closed may let the process go.
void MarkFinished();
// Waits up to ms for MarkFinished. True when it came.
bool WaitFinished(int ms);

bool StderrIsTerminal();
// Whether out is a terminal that a person reads (a token may be shown there, and only there).
bool IsTerminal(std::FILE* out);
// What would let the user open a device that said "permission denied", if we can tell.
std::string AccessHint(const std::string& device);
