#pragma once
// The phases of an upgrade by name, as the events between a station and its upgrades carry
// them, and the rate and time left of the phase under way.
#include "platform/Window.h"

#include <chrono>
#include <string>

const char* PhaseName(UpgradePhase phase);
UpgradePhase PhaseOfName(const std::string& name);  // identifying for a name it does not know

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
