/*
 * Converts upgrade phases to names and back, and works out the average speed and time left of the
 * phase under way.
 */
#include "station/PhaseClock.h"

const char* PhaseName(UpgradePhase phase)
{
    switch (phase) {
    case UpgradePhase::Identifying: return "identifying";
    case UpgradePhase::Writing: return "writing";
    case UpgradePhase::Verifying: return "verifying";
    case UpgradePhase::Finishing: return "finishing";
    }
    return "";
}

UpgradePhase PhaseOfName(const std::string& name)
{
    // Identifying is not tried here: it is the fallback below, for its own name as for an unknown
    // one.
    for (UpgradePhase phase : {UpgradePhase::Writing, UpgradePhase::Verifying, UpgradePhase::Finishing})
        if (name == PhaseName(phase))
            return phase;
    return UpgradePhase::Identifying;
}

void PhaseClock::Note(UpgradePhase phase, Clock::time_point now)
{
    // m_phase starts at -1, so the first call starts the clock too.
    if (static_cast<int>(phase) != m_phase) {
        m_phase = static_cast<int>(phase);
        m_start = now;
    }
}

double PhaseClock::Rate(long long done, Clock::time_point now) const
{
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    return seconds > 0 ? static_cast<double>(done) / seconds : 0;
}

double PhaseClock::SecondsLeft(long long done, long long total, Clock::time_point now) const
{
    // 500 of 2000 bytes after 2 s: 250 a second, 6 s left.
    const double rate = Rate(done, now);
    return rate > 0 ? static_cast<double>(total - done) / rate : 0;
}
