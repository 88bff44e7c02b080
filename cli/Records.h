#pragma once
// records: the traceability question ("what is on this scanner, since when, who flashed it,
// from which release"), answered from a station's journal.
#include <string>

namespace CLI {
class App;
}

struct RecordsOptions {
    std::string journal, station;
    std::string db;  // the plant's database instead of a journal
    std::string serial, label, release, since, outcome;
    int limit = 0;
    bool json = false, csv = false;
    bool events = false;  // who did what to the station, instead of the attempts
};

CLI::App* AddRecordsCommand(CLI::App& app, RecordsOptions& options);
int RunRecords(const RecordsOptions& options);

// "2026-12-17", "2026-12-17T08:00", "2026-12-17 08:00:00Z" (UTC) or "8h", "30m", "2d" ago, as
// the journal writes times: "2026-12-17T08:00:00Z". False when it is none of these.
bool ParseSince(const std::string& text, std::string& utc);
