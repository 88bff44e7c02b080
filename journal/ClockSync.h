#pragma once
// Whether the system clock is kept in step with a time server: a plant compares records of
// many stations by their times, and a clock that drifts makes that comparison wrong.
#include <optional>

// Empty where the system cannot tell.
std::optional<bool> ClockSynced();
