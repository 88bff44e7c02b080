#pragma once
#include "emulator/DeviceModel.h"
#include "emulator/PtyServer.h"

#include <string>
#include <vector>

namespace emu {

struct TurnaroundFigures {
    double medianUs = 0;
    double p99Us = 0;
    double totalUs = 0;
    std::size_t count = 0;
};
TurnaroundFigures Summarise(std::vector<double> gapsUs);

// What the line's timing tells of one scanner's session. With the totals, a session's time
// splits into the wire, the host's turnarounds and our own lateness: where a slow upgrade's
// time went.
struct LineFigures {
    TurnaroundFigures gaps;      // host: a reply's last byte to the next packet's first
    TurnaroundFigures lateness;  // ours: a paced reply's last byte against its schedule
    double seconds = 0;          // served in all
    double activeSeconds = 0;    // the first byte taken in to the last reply's last byte
};
LineFigures FiguresOf(const PtyServer& server);

// The lines printed when the emulator stops, and the same as one JSON object.
std::string SummaryText(const DeviceModel& model, const LineFigures& line);
std::string SummaryJson(const DeviceModel& model, const LineFigures& line);

}  // namespace emu
