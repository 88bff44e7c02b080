#pragma once
// What the station shows: on a terminal one row per socket, redrawn in place, with the shift's
// counters and the keys; elsewhere one line per event (start, phase, each tenth of a phase, end).
#include "station/Station.h"

#include <cstdio>
#include <string>

class StationScreen : public StationView {
public:
    StationScreen(std::FILE* out, bool rows, std::string watching);
    void Started(const ScannerRun& run) override;
    void Progressed(ScannerRun& run) override;
    void Ended(const ScannerRun& run) override;
    void Notice(const std::string& text) override;
    // The rows again, at most a few times a second unless forced. keys: the keys' hint and
    // what is being typed, empty when the station takes no keys.
    void Refresh(const Station& station, const std::string& keys, bool force = false);
    void Summary(const Station& station);
    // A line under the counters (the plant feed's); empty for none.
    void SetFeedLine(std::string line) { m_feedLine = std::move(line); }

private:
    void Line(const std::string& text);
    std::string Row(const ScannerRun& run) const;

    std::FILE* m_out;
    bool m_rows;
    std::string m_watching;  // the selector under --watch, empty otherwise
    std::string m_feedLine;
    int m_drawn = 0;         // rows on screen from the last redraw
    std::chrono::steady_clock::time_point m_lastDraw{};
};

// "3 passed, 1 failed, 2 running, 7 attempts, first pass 75 %, 42 per hour"
std::string CountsText(const StationCounts& counts);

// Whether out is a terminal that can redraw lines in place (turning that on where needed).
bool CanRedrawInPlace(std::FILE* out);
int TerminalColumns(std::FILE* out);  // 80 when it cannot be told
