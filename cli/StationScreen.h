#pragma once
// What the station shows: on a terminal one row per scanner, redrawn in place; elsewhere one
// line per event (start, phase, each tenth of a phase, end).
#include "station/Station.h"

#include <cstdio>
#include <string>

class StationScreen : public StationView {
public:
    StationScreen(std::FILE* out, bool rows, std::string watching);
    void Started(const ScannerRun& run) override;
    void Progressed(ScannerRun& run) override;
    void Ended(const ScannerRun& run) override;
    // The rows again, at most a few times a second unless forced.
    void Refresh(const std::vector<std::unique_ptr<ScannerRun>>& runs, const StationCounts& counts, bool force = false);
    void Summary(const std::vector<std::unique_ptr<ScannerRun>>& runs, const StationCounts& counts);

private:
    void Line(const std::string& text);
    std::string Row(const ScannerRun& run) const;

    std::FILE* m_out;
    bool m_rows;
    std::string m_watching;  // the selector under --watch, empty otherwise
    int m_drawn = 0;         // rows on screen from the last redraw
    std::chrono::steady_clock::time_point m_lastDraw{};
};

// Whether out is a terminal that can redraw lines in place (turning that on where needed).
bool CanRedrawInPlace(std::FILE* out);
int TerminalColumns(std::FILE* out);  // 80 when it cannot be told
