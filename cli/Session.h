#pragma once
// What every command shares: the console window layer, the dialog the engine works in,
// progress, trace, Ctrl-C, and the last line of output.
#include "app/UpgradeDlg.h"
#include "cli/ConsoleBackend.h"
#include "cli/Json.h"
#include "cli/Outcome.h"
#include "cli/ProgressLine.h"
#include "cli/TraceWriter.h"

#include <chrono>
#include <memory>
#include <string>

struct CommonOptions {
    std::string port;
    std::string trace;
    bool json = false;
    bool quiet = false;
    bool events = false;  // progress as JSON lines for a station; "stop" on stdin stops
};

#include "cli/Interrupts.h"


// Whether FILE can be written and what it holds (1 software, 2 trouble codes): kExitDone, or
// kExitUsage / kExitFile with the reason.
int CheckDataFile(const std::string& path, const std::string& kindOption, int& dataKind, std::int64_t& size, std::string& reason);

class Session {
public:
    Session(const char* command, const CommonOptions& options);
    ~Session();

    // Opens the port through the dialog's ReopenPort; false with the reason printed.
    bool OpenPort();
    // Chooses FILE as Open file does: checks it, clears the buffers, applies its kind's
    // settings and keeps its whole path. kExitDone, or the exit status with the reason printed
    // (usage when its kind cannot be told, file when it cannot be written).
    int ChooseFile(const std::string& path, const std::string& kindOption);
    // Resets the stop signals, as Upgrade does before a worker starts.
    static void ResetSignals();

    // Prints the reason on stderr and ends with the outcome; returns the exit status.
    int Fail(const Outcome& outcome, const std::string& reason);
    int End(const Outcome& outcome);

    CUpgradeDlg& Dlg() { return m_dlg; }
    ConsoleBackend& Backend() { return m_backend; }
    JsonObject& Json() { return m_json; }
    ProgressLine* Progress() { return m_progress.get(); }

private:
    CommonOptions m_options;
    std::unique_ptr<ProgressLine> m_progress;
    std::unique_ptr<EventWriter> m_events;
    ConsoleBackend m_backend;
    CUpgradeDlg m_dlg;
    std::unique_ptr<TraceWriter> m_trace;
    JsonObject m_json;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// Read-back against the image: where the first difference is, and how many blocks differ.
struct Difference {
    long firstBlock = -1;
    long firstOffset = -1;
    long blocksDiffering = 0;
};
Difference FindDifference(int blockCount, int blockSize);
void ReportDifference(Session& session, int blockCount, int blockSize);
