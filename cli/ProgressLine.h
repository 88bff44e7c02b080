#pragma once
// One line on stderr, redrawn: phase, percent, bytes, rate and time left.
#include "platform/Window.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

const char* PhaseName(UpgradePhase phase);
UpgradePhase PhaseOfName(const std::string& name);  // identifying for a name it does not know
std::string FormatSize(double bytes);         // "12.5 KiB", "1.25 MiB"
std::string FormatMinutes(double seconds);    // "1:05"

// Rate and time left of the phase under way, counted from when it began.
class PhaseClock {
public:
    using Clock = std::chrono::steady_clock;
    void Note(UpgradePhase phase, Clock::time_point now);  // a new phase restarts the clock
    double Rate(long long done, Clock::time_point now) const;  // bytes per second
    double SecondsLeft(long long done, long long total, Clock::time_point now) const;

private:
    int m_phase = -1;
    Clock::time_point m_start = Clock::now();
};

class ProgressLine {
public:
    explicit ProgressLine(std::FILE* out) : m_out(out) {}
    void Update(const UpgradeProgress& progress);
    void Clear();   // before another line is printed
    void Finish();  // leaves the last state on its own line

private:
    void Draw(const UpgradeProgress& progress);

    std::FILE* m_out;
    std::mutex m_mutex;
    bool m_shown = false;
    std::size_t m_width = 0;  // characters of the line on screen
    UpgradeProgress m_last{UpgradePhase::Identifying, 0, 0};
    PhaseClock m_clock;
    std::chrono::steady_clock::time_point m_lastDraw{};
};
