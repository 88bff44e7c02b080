#pragma once
// What the console shows of a station, as the JSON of GET /api/state and of every event.
#include "station/Station.h"

#include <nlohmann/json.hpp>

// The job, the operator, the counters, a slot per socket in the job's order, the station's
// latest notices and, when there is one, the plant feed's line and how many records the plant
// has not stored yet.
nlohmann::ordered_json ConsoleState(const Station& station, const std::string& feedLine = {}, long long feedWaiting = -1);

// A socket's state as the page names it: empty, ready, identifying, writing, verifying,
// finishing, passed, failed or stopped.
std::string SlotState(const Socket& socket, const std::vector<std::unique_ptr<ScannerRun>>& runs);
