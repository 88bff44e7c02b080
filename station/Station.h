#pragma once
// The station's core: one child process per scanner running the ordinary write, the events it
// reports taken in, and each scanner's end judged and recorded. No terminal or HTTP here: what
// happens is told to a StationView, and the front ends draw it.
#include "link/PortNames.h"
#include "station/ChildProcess.h"
#include "station/PhaseClock.h"
#include "station/StationLog.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One upgrade of one scanner, from the start of its child to the record of its end.
struct ScannerRun {
    using Clock = std::chrono::steady_clock;

    std::string device;    // what its child opens
    std::string port;      // how the operator names it: /dev/ttyACM0, COM3
    std::string slot;      // the USB port it is plugged into ("1-1.3"); empty when not USB
    std::string serial;    // its USB serial number
    std::string started;   // UTC, ISO 8601
    Clock::time_point start = Clock::now();
    Clock::time_point lastWord = Clock::now();

    // Under way.
    std::string phase = "starting";
    long long done = 0, total = 0;
    PhaseClock clock;
    int lastTenth = -1;  // for one line per tenth when not on a terminal

    // Its end.
    bool ended = false;
    nlohmann::json result;  // the child's closing JSON object, null when it gave none
    std::string errors;     // what it said on stderr of why it ended
    std::string message;    // the message window's text
    bool hung = false;      // stopped by us for saying nothing too long
    ChildEnd end;
    std::string outcome, reason;
    int exit = -1;
    double seconds = 0;

    std::unique_ptr<ChildProcess> child;
    int streamsOpen = 2;
    bool stopSent = false;

    bool Succeeded() const { return ended && exit == 0; }
    std::string Name() const;  // "1-1.3 /dev/ttyUSB0", or the port alone
};

struct StationCounts {
    int succeeded = 0, failed = 0, running = 0;
};

class StationView {
public:
    virtual ~StationView() = default;
    virtual void Started(const ScannerRun&) {}
    virtual void Progressed(ScannerRun&) {}
    virtual void Ended(const ScannerRun&) {}
    virtual void Recorded(const nlohmann::ordered_json&) {}
    // The record could not be written to the log; errno tells why.
    virtual void RecordLost(const ScannerRun&, const std::string& /*why*/) {}
};

struct StationSetup {
    std::string program;  // what each child runs: kelmo_flash itself
    std::string file;     // absolute
    std::string sha256;
    std::string kind;     // -k for the children, empty for the file's extension
    bool noWait = false;
    int stallSeconds = 60;
    std::string log;      // JSON lines, one per scanner; empty for none
};

class Station {
public:
    Station(StationSetup setup, StationView& view);

    void Start(const std::string& device, const std::vector<PortInfo>& ports);
    // Takes in what the children said, waiting up to wait for the first of it.
    void Pump(std::chrono::milliseconds wait);
    void StopAll();
    // Kills every child that has said nothing for the stall bound.
    void StopStalled();
    StationCounts Counts() const;
    bool Ended(const std::string& device) const;
    bool RecordLost() const { return m_recordLost; }
    const std::vector<std::unique_ptr<ScannerRun>>& Runs() const { return m_runs; }

private:
    struct ChildLine {
        std::size_t run;
        bool fromStderr;
        std::string text;
        bool eof;
    };

    void Take(ScannerRun& run, const ChildLine& line);
    void Finish(ScannerRun& run);
    void Record(const ScannerRun& run);

    StationSetup m_setup;
    StationView& m_view;
    StationLog m_log;
    bool m_recordLost = false;
    std::vector<std::unique_ptr<ScannerRun>> m_runs;

    // Lines from every child's reader threads, taken in by the station's one thread.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<ChildLine> m_lines;
};

// JSON as every output of ours writes it: one line, and bytes that are no UTF-8 (a device's
// serial number, say) replaced rather than thrown on.
std::string JsonLine(const nlohmann::ordered_json& j);
