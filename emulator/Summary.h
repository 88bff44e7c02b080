#pragma once
#include "emulator/DeviceModel.h"

#include <string>
#include <vector>

namespace emu {

struct TurnaroundFigures {
    double medianUs = 0;
    double p99Us = 0;
    std::size_t count = 0;
};
TurnaroundFigures Summarise(std::vector<double> gapsUs);

// The lines printed when the emulator stops, and the same as one JSON object.
std::string SummaryText(const DeviceModel& model, const TurnaroundFigures& gaps, const TurnaroundFigures& lateness,
                        double seconds);
std::string SummaryJson(const DeviceModel& model, const TurnaroundFigures& gaps, const TurnaroundFigures& lateness,
                        double seconds);

}  // namespace emu
