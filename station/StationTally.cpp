#include "station/Station.h"

#include "station/UtcTime.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace {
using Clock = ScannerRun::Clock;
}

// What the station counts: scanners (units), not socket states, since the counters last
// restarted; per socket as well, and a socket in which scanner after scanner fails.

StationCounts Station::Counts() const
{
    StationCounts counts;
    counts.since = m_countSince;
    counts.shift = m_shift;
    // A scanner counts by its latest attempt, and is first-pass by its first; one whose retry is
    // under way is still running. Runs before the counters restarted are not counted.
    std::map<int, const ScannerRun*> latest, first;
    for (std::size_t i = m_countFrom; i < m_runs.size(); ++i) {
        const ScannerRun* run = m_runs[i].get();
        latest[run->unit] = run;
        first.try_emplace(run->unit, run);
        ++counts.attempts;
    }
    int firstPass = 0;
    // A scanner held for the journal is still to run.
    const auto held = [this](int unit) { return std::any_of(m_held.begin(), m_held.end(), [&](const HeldStart& h) { return h.unit == unit; }); };
    for (const HeldStart& h : m_held)
        counts.running += latest.count(h.unit) == 0;
    for (const auto& [unit, run] : latest) {
        if (!run->ended || held(unit))
            ++counts.running;
        else if (run->Succeeded())
            ++counts.succeeded;
        else
            ++counts.failed;
        // Passed at the first try this count saw of it: a good scanner re-run stays first-pass.
        const ScannerRun* one = first[unit];
        if (run->ended && !held(unit) && one->attempt == 1 && one->Succeeded())
            ++firstPass;
    }
    if (counts.succeeded + counts.failed > 0)
        counts.firstPassYield = static_cast<double>(firstPass) / (counts.succeeded + counts.failed);
    const auto now = Clock::now();
    const auto hour = std::chrono::hours(1);
    const long passes = std::count_if(m_passes.begin(), m_passes.end(), [&](auto t) { return now - t < hour; });
    // Over the last hour; counters restarted less than that ago are taken over their time so
    // far, a minute at least.
    const double window = std::clamp(std::chrono::duration<double>(now - m_begin).count(), 60.0, 3600.0);
    counts.perHour = static_cast<double>(passes) * 3600.0 / window;
    return counts;
}

SocketCounts Station::CountsOf(std::size_t socket) const
{
    std::map<int, const ScannerRun*> latest;
    for (std::size_t i = m_countFrom; i < m_runs.size(); ++i)
        if (m_runs[i]->socket == socket)
            latest[m_runs[i]->unit] = m_runs[i].get();
    SocketCounts counts;
    for (const auto& [unit, run] : latest)
        if (run->ended)
            ++(run->Succeeded() ? counts.passed : counts.failed);
    return counts;
}

void Station::NoteUnitEnd(const ScannerRun& run)
{
    Socket& socket = m_sockets[run.socket];
    if (run.Succeeded()) {
        socket.failedInARow.clear();
        socket.check = false;
        return;
    }
    // An operator's stop or a scanner of the wrong product says nothing of the socket.
    if (run.stopAsked || run.outcome == "stopped" || run.outcome == "mismatch" || run.outcome == "too_large" ||
        run.outcome == "file_changed" || run.outcome == "file_error")
        return;
    if (socket.failedInARow.empty() || socket.failedInARow.back() != run.unit)
        socket.failedInARow.push_back(run.unit);
    const int n = m_setup.checkSocketAfter;
    if (n > 0 && static_cast<int>(socket.failedInARow.size()) >= n && !socket.check) {
        socket.check = true;
        Tell("check socket " + socket.label + ": " + std::to_string(socket.failedInARow.size()) +
             " scanners in a row failed in it (the last: " + run.outcome + "); look at its cable, its hub port and its pins");
    }
}

int Station::StartAll()
{
    if (m_stopping)
        return 0;
    int started = 0;
    for (std::size_t i = 0; i < m_sockets.size(); ++i) {
        const Socket& socket = m_sockets[i];
        const bool busy = socket.last && !m_runs[*socket.last]->ended;
        const bool held = std::any_of(m_held.begin(), m_held.end(), [&](const HeldStart& h) { return h.socket == i; });
        if (socket.device.empty() || busy || held)
            continue;
        // The serial of whatever is in the socket now is learnt by its own attempt.
        Launch(i, ++m_units, 1, socket.device, socket.last ? m_runs[*socket.last]->serial : std::string());
        ++started;
    }
    return started;
}

void Station::RestartCounts(bool newShift)
{
    // Runs under way are counted from here on, with their units.
    std::size_t from = m_runs.size();
    for (std::size_t i = m_countFrom; i < m_runs.size(); ++i)
        if (!m_runs[i]->ended) {
            from = i;
            break;
        }
    m_countFrom = from;
    m_countSince = UtcNow();
    m_passes.clear();
    m_begin = Clock::now();
    for (Socket& socket : m_sockets) {
        socket.failedInARow.clear();
        socket.check = false;
    }
    if (newShift)
        m_shift = m_countSince;
}

void Station::LookAtTheClock()
{
    const auto now = std::chrono::system_clock::now();
    if (m_setup.shiftTimes.empty() || now - m_lastClockLook < std::chrono::seconds(1))
        return;
    // Local time: a shift begins at 06:00 on the plant's clock, not at UTC's.
    const auto minuteOf = [](std::chrono::system_clock::time_point t) {
        const std::time_t tt = std::chrono::system_clock::to_time_t(t);
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &tt);
#else
        localtime_r(&tt, &local);
#endif
        return local.tm_hour * 60 + local.tm_min;
    };
    const int was = minuteOf(m_lastClockLook), is = minuteOf(now);
    m_lastClockLook = now;
    for (const std::string& hhmm : m_setup.shiftTimes) {
        const int at = std::stoi(hhmm.substr(0, 2)) * 60 + std::stoi(hhmm.substr(3, 2));
        // Crossed since the last look, midnight included.
        const bool crossed = was <= is ? (was < at && at <= is) : (was < at || at <= is);
        if (crossed && was != is) {
            RestartCounts(true);
            Tell("a new shift began at " + hhmm + " (the job's shift times): the counters start again");
            return;
        }
    }
}
