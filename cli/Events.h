#pragma once
// The machine-readable channel between a station and the upgrades it runs: an upgrade
// started with --events writes its progress as JSON lines on stdout and takes "stop" (or
// the end of its stdin: the station has gone) as a request to stop at the next block.
#include "cli/ProgressLine.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

class EventWriter {
public:
    explicit EventWriter(std::FILE* out) : m_out(out) {}
    // {"event":"progress","phase":"writing","done":N,"total":M}: each phase change, each
    // finished phase, and otherwise at most four a second.
    void Progress(const UpgradeProgress& progress);

private:
    std::FILE* m_out;
    std::mutex m_mutex;
    int m_phase = -1;
    std::chrono::steady_clock::time_point m_last{};
};

// Listens on stdin for the station's stop, for the life of the process.
void ListenForStop();
