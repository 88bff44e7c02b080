/*
 * Progress goes out as flushed JSON lines, and a stop request comes in from stdin. The writer
 * keeps its last phase and time under a mutex, so threads may share it. The listener runs detached
 * and reaches the upgrade only through OnInterrupt.
 */
#include "cli/Events.h"

#include "cli/Interrupts.h"
#include "station/JsonText.h"

#include <iostream>
#include <thread>

void EventWriter::Progress(const UpgradeProgress& p)
{
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    const bool changed = static_cast<int>(p.phase) != m_phase;
    const bool done = p.bytesTotal > 0 && p.bytesDone == p.bytesTotal;
    // The last event of a phase passes even 10 ms after the one before it.
    if (!changed && !done && now - m_last < std::chrono::milliseconds(250))
        return;
    m_phase = static_cast<int>(p.phase);
    m_last = now;
    const nlohmann::ordered_json event = {{"event", "progress"},
                                          {"phase", PhaseName(p.phase)},
                                          {"done", static_cast<long long>(p.bytesDone)},
                                          {"total", static_cast<long long>(p.bytesTotal)}};
    std::fprintf(m_out, "%s\n", JsonLine(event).c_str());
    std::fflush(m_out);
}

void ListenForStop()
{
    std::thread([] {
        std::string line;
        // A prefix test: "stop now" counts as well.
        while (std::getline(std::cin, line))
            if (line.rfind("stop", 0) == 0)
                break;
        OnInterrupt(StopRequest::Terminate);
    }).detach();
}
