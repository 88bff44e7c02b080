#pragma once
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

bool Interrupted();
// Sets the stop signals; a second call ends the process at once.
void OnInterrupt();

bool StderrIsTerminal();
// What would let the user open a device that said "permission denied", if we can tell.
std::string AccessHint(const std::string& device);
