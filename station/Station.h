#pragma once
// The station's core: one child process per scanner running the ordinary write, the events it
// reports taken in, each attempt judged and recorded, sockets stopped and retried on request,
// and the shift counted. No terminal or HTTP here: what happens is told to a StationView, and
// the front ends draw it and call the controls.
#include "link/PortNames.h"
#include "station/ChildProcess.h"
#include "station/JsonText.h"
#include "station/PhaseClock.h"
#include "station/RecordSink.h"
#include "journal/Journal.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct StationSetup;

// One attempt at one scanner, from the start of its child to the record of its end.
struct ScannerRun {
    using Clock = std::chrono::steady_clock;

    std::size_t socket = 0;  // where it is plugged in
    int unit = 0;            // the scanner: a new one each time one is plugged in
    int attempt = 1;         // 1, then each retry of the same scanner
    std::string device;      // what its child opens
    std::string port;        // how the operator names it: /dev/ttyACM0, COM3
    std::string slot;        // the USB port it is plugged into ("1-1.3"); empty when not USB
    std::string serial;      // its USB serial number
    std::string label;       // the socket's label on the bench
    std::string started;     // UTC, ISO 8601
    // The release and the operator as they were when it started: a changeover or a new
    // operator is for the attempts after it.
    std::shared_ptr<const StationSetup> setup;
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
    std::string sha256;     // of the bytes its upgrade loaded, the ones it wrote; empty when none
    bool hung = false;      // stopped by us for saying nothing too long
    bool stopAsked = false; // the operator stopped this socket: never retried by itself
    ChildEnd end;
    std::string outcome, reason;
    std::string finished;  // UTC, ISO 8601
    int exit = -1;
    double seconds = 0;
    Clock::time_point endedAt{};

    std::unique_ptr<ChildProcess> child;
    int streamsOpen = 2;
    bool stopSent = false;

    std::string product;    // the product id the scanner reported, when it did
    bool Succeeded() const { return ended && exit == 0; }
    std::string Name() const;  // "A1", "1-1.3 /dev/ttyUSB0", or the port alone
};

// A place on the bench where scanners are plugged in, one after another.
struct Socket {
    std::string id;        // URL-safe and stable for the station's life
    std::string label;     // printed on the bench; the location or port when the job names none
    std::string location;  // USB slot, or the port name for a port that is not USB
    std::string device;    // the port of the scanner in it now; empty before the first
    std::optional<std::size_t> last;  // its latest attempt
    // Why its next scanner waits to be started (the journal cannot take records); empty if not.
    std::string held;
    // The scanners that failed in it one after another, most recent last; a pass clears them.
    std::vector<int> failedInARow;
    bool check = false;  // so many failed in a row that the socket itself is suspect

    // "empty", "held", "running", "passed", "failed" or "stopped"
    std::string State(const std::vector<std::unique_ptr<ScannerRun>>& runs) const;
};

// The station's figures since its counters last restarted (its start, a changeover, a new shift),
// by scanner (unit), never by socket state: a scanner retried is still one scanner.
struct StationCounts {
    int running = 0;
    int attempts = 0;
    int succeeded = 0;  // scanners whose latest attempt passed
    int failed = 0;     // scanners whose latest attempt failed, with no retry to come
    double firstPassYield = -1;  // scanners whose first attempt passed / scanners done; -1 before any
    double perHour = 0;          // scanners passed in the last hour (or since the restart), as a rate per hour
    std::string since;           // UTC: when the counters restarted
    std::string shift;           // UTC: when the shift began
};

// One socket's share of them.
struct SocketCounts {
    int passed = 0, failed = 0;
};

class StationView {
public:
    virtual ~StationView() = default;
    virtual void Started(const ScannerRun&) {}
    virtual void Progressed(ScannerRun&) {}
    virtual void Ended(const ScannerRun&) {}
    virtual void Recorded(const nlohmann::ordered_json&) {}
    // Something the operator must know that is no scanner's outcome: a record not written,
    // scanners of one station given different bytes.
    virtual void Notice(const std::string&) {}
};

struct StationSetup {
    std::string program;  // what each child runs: kelmo_flash itself
    std::string file;     // absolute
    std::string kind;     // -k for the children, empty for the file's extension
    bool noWait = false;
    int stallSeconds = 60;
    std::string log;      // JSON lines, one per attempt; empty for none
    std::string csv;      // the same records as CSV; empty for none
    std::string journal;  // the station's journal (SQLite): every attempt, before anything else; empty for none
    // From a job; all empty without one.
    std::string expectSha256;  // the release's hash: bytes that differ are never written
    std::string release, station, operatorName, jobSha256;
    std::string signer;  // the key id that signed the job; empty without a trust
    std::string signerComment;  // what the trust file says of that key (shown, not recorded)
    std::string imageProduct;   // the product id the release's image names, as the scanner says its own
    int checkSocketAfter = 3;  // failed scanners in a row before a socket is called suspect; 0: never
    std::vector<std::string> shiftTimes;  // local HH:MM at which a new shift begins
    std::map<std::string, std::string> slots;  // location or port name -> label
    std::vector<std::string> slotOrder;
    int retries = 0;
};

class Station {
public:
    Station(StationSetup setup, StationView& view);

    // Opens the record files once for the station's life; false with the reason.
    bool OpenRecords(std::string& error);
    // A scanner found at device: a new one in its socket, at its first attempt.
    void Start(const std::string& device, const std::vector<PortInfo>& ports);
    // Takes in what the children said, waiting up to wait for the first of it.
    void Pump(std::chrono::milliseconds wait);

    // The operator's controls, by socket id or label.
    enum class Control { Taken, NotNow, Unknown };
    Control StopSocket(const std::string& which);
    Control RetrySocket(const std::string& which);
    int RetryFailed();  // how many sockets were started again
    void StopAll();     // and no retry after it
    // Kills every child that has said nothing for the stall bound.
    void StopStalled();

    // A new release (file, hash, kind, job, signer, retries) for every attempt that starts from
    // now; those under way finish with theirs.
    void ChangeRelease(const StationSetup& next);
    // Who runs the station, for the attempts that start from now.
    void SetOperator(const std::string& name);
    // What somebody did to the station, kept in the journal (and so sent on the feed): kind,
    // who, role, from where, and what it was about.
    // signer: the key that signed what it was about, when something signed was.
    void Audit(const std::string& kind, const std::string& who, const std::string& role, const std::string& from,
               const std::string& detail, const std::string& signer = {});

    StationCounts Counts() const;
    SocketCounts CountsOf(std::size_t socket) const;
    // A new scanner, attempt 1, in every socket that has a port and nothing under way (a fixed
    // port's next tray). How many were started.
    int StartAll();
    // The counters restart; why: "new shift (the operator)", "changeover". A new shift also gives
    // the records after it a new shift.
    void RestartCounts(bool newShift);
    // A shift time of the job passed since the last look: a new shift. Called from the loop.
    void LookAtTheClock();
    bool Ended(const std::string& device) const;
    // A record written nowhere durable: a record file failed, or the journal never took it.
    bool RecordLost() const { return m_recordLost || !m_unjournalled.empty(); }
    // What the station said that no scanner's row shows, newest last: the page shows them too.
    const std::deque<std::string>& Notices() const { return m_notices; }
    const Journal& JournalFile() const { return m_journal; }
    const std::vector<std::unique_ptr<ScannerRun>>& Runs() const { return m_runs; }
    const std::vector<Socket>& Sockets() const { return m_sockets; }
    const StationSetup& Setup() const { return m_setup; }

private:
    struct ChildLine {
        std::size_t run;
        bool fromStderr;
        std::string text;
        bool eof;
    };

    std::size_t SocketOf(const std::string& device, const std::string& location, const std::string& port);
    Socket* Find(const std::string& which);
    void Launch(std::size_t socket, int unit, int attempt, const std::string& device, const std::string& serial);
    // Whether the journal takes records now: what it refused before is written first.
    bool JournalHolds();
    // Writes what the journal refused and starts what waited for it, once it takes records again.
    void LaunchHeld();
    void Take(ScannerRun& run, const ChildLine& line);
    void Finish(ScannerRun& run);
    bool WorthRetrying(const ScannerRun& run) const;
    void Record(const ScannerRun& run);
    void Tell(const std::string& text);

    StationSetup m_setup;
    std::shared_ptr<const StationSetup> m_snapshot;  // m_setup as the next attempt takes it
    StationView& m_view;
    Journal m_journal;
    std::unique_ptr<RecordSink> m_log, m_csv;
    std::deque<std::string> m_notices;
    bool m_recordLost = false;
    // Records the journal refused, kept to be written when it can; while any waits, no scanner
    // is started: a line must not run unrecorded.
    struct Unjournalled {
        bool event;  // an audit event, else an attempt's record
        nlohmann::ordered_json body;
    };
    std::vector<Unjournalled> m_unjournalled;
    std::string m_journalTrouble;
    struct HeldStart {
        std::size_t socket;
        int unit, attempt;
        std::string device, serial;
    };
    std::vector<HeldStart> m_held;
    std::chrono::steady_clock::time_point m_nextJournalTry{};
    bool m_stopping = false;
    int m_units = 0;
    std::string m_firstSha256;  // without a job: what the first scanner got, to compare
    std::vector<Socket> m_sockets;
    std::vector<std::unique_ptr<ScannerRun>> m_runs;
    std::deque<ScannerRun::Clock::time_point> m_passes;  // within the last hour
    ScannerRun::Clock::time_point m_begin = ScannerRun::Clock::now();
    std::size_t m_countFrom = 0;  // the first run the counters hold
    std::string m_countSince, m_shift;
    std::chrono::system_clock::time_point m_lastClockLook = std::chrono::system_clock::now();
    // After a unit's attempt ended for good: the socket's run of failures.
    void NoteUnitEnd(const ScannerRun& run);

    // Lines from every child's reader threads, taken in by the station's one thread.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<ChildLine> m_lines;
};
