/*
 * Runs a bench of scanner upgrades, one child process per attempt, and turns what each child
 * prints into a record. Start finds or makes the socket and Launch starts the child, whose output
 * callback only queues lines; Pump hands them to Take, and when the child's last stream closes,
 * Finish judges the attempt, has Record write it, and launches a retry or closes the unit. Sockets
 * point at their latest run by its index in m_runs. While m_unjournalled holds anything, Launch
 * parks new starts in m_held until JournalHolds has written the backlog. OpenRecords belongs
 * before the first Start, and Pump must be called regularly, since nothing else handles queued
 * lines or held starts.
 */
#include "station/Station.h"
#include "station/UtcTime.h"

#include "station/ExitCode.h"
#include "journal/ClockSync.h"
#include "res/Version.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cctype>
#include <ctime>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;


// What a child said on stderr that is its reason, without our name in front.
std::string ReasonOf(std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    // The prefix comes off before the echo test, which looks only at the start of the line: with
    // the name still in front, the echo would pass as a reason.
    const std::string prefix = "kelmo_flash: ";
    if (line.rfind(prefix, 0) == 0)
        line.erase(0, prefix.size());
    // The echo of our own stop request is not why it ended.
    if (line.rfind("asked to terminate", 0) == 0 || line.rfind("interrupted;", 0) == 0)
        return {};
    return line;
}

// Figures to the millisecond or the kilobyte: more digits would only be noise in a record.
double Rounded(double value) { return std::round(value * 1000) / 1000; }

// A label as a path segment of the console's interface: letters, digits, '-', '_' and '.'.
std::string UrlSafe(const std::string& text)
{
    std::string id;
    // The unsigned type matters: isalnum is undefined for a negative char, which a byte past 127
    // can be. Each refused byte becomes one '_', so "Bay 1" gives "Bay_1" and different labels can
    // collide; SocketOf resolves that.
    for (unsigned char c : text)
        id += std::isalnum(c) || c == '-' || c == '_' || c == '.' ? static_cast<char>(c) : '_';
    return id.empty() ? "socket" : id;
}

// Outcomes another attempt cannot mend, or that the operator asked for.
bool Final(const std::string& outcome)
{
    // "hung", "crashed", "killed" and "failed" are absent here, so WorthRetrying may try those
    // again.
    return outcome == "mismatch" || outcome == "too_large" || outcome == "stopped" || outcome == "file_changed" ||
           outcome == "file_error" || outcome == "success";
}

}  // namespace

std::string ScannerRun::Name() const
{
    // SocketOf falls back to the location or port as label, and such a label says nothing new.
    // With slot "1-2", port "ttyACM0" and label "1-2" the name becomes "1-2 ttyACM0"; with label
    // "Bay 1" it is just that.
    if (!label.empty() && label != slot && label != port)
        return label;
    return slot.empty() ? port : slot + " " + port;
}

std::string Socket::State(const std::vector<std::unique_ptr<ScannerRun>>& runs) const
{
    // Held is tested first because a held retry still has its previous, ended run in last, which
    // would otherwise show as failed.
    if (!held.empty())
        return "held";
    if (!last)
        return "empty";
    const ScannerRun& run = *runs[*last];
    if (!run.ended)
        return "running";
    // "stopped" is the outcome the run ended with, not the request: a scanner that finishes
    // successfully after a stop was asked for still shows as passed.
    return run.Succeeded() ? "passed" : run.outcome == "stopped" ? "stopped" : "failed";
}

Station::Station(StationSetup setup, StationView& view) : m_setup(std::move(setup)), m_view(view)
{
    // Runs share this immutable copy, so a change of release or operator swaps in a new one and
    // leaves attempts under way with the setup they began with. It is copied from m_setup because
    // the parameter has been moved from.
    m_snapshot = std::make_shared<const StationSetup>(m_setup);
    m_countSince = m_shift = UtcNow();
    // The job's sockets, in its order, before any scanner is plugged in.
    for (const std::string& where : m_setup.slotOrder)
        SocketOf("", where, where);
}

// An empty path in the setup means that output is not wanted: its sink stays null and Record
// passes over it. The first output that fails to open ends the call with its reason in error.
bool Station::OpenRecords(std::string& error)
{
    // A line must not run unrecorded: no journal, no station.
    if (!m_setup.journal.empty() && !m_journal.Open(m_setup.journal, Journal::Mode::Station, error))
        return false;
    if (!m_setup.log.empty()) {
        m_log = std::make_unique<RecordSink>(m_setup.log, RecordSink::Form::JsonLines);
        if (!m_log->Open(error))
            return false;
    }
    if (!m_setup.csv.empty()) {
        m_csv = std::make_unique<RecordSink>(m_setup.csv, RecordSink::Form::Csv);
        if (!m_csv->Open(error))
            return false;
    }
    return true;
}

std::size_t Station::SocketOf(const std::string& device, const std::string& location, const std::string& port)
{
    const std::string where = location.empty() ? port : location;
    // The second test covers a job that names a socket by port while the scanner also has a USB
    // location. If the job lists "ttyACM0" and that port turns up at "1-2", the job's socket is
    // reused with its label rather than a second one made. The first match in socket order wins.
    for (std::size_t i = 0; i < m_sockets.size(); ++i)
        if (m_sockets[i].location == where || (!device.empty() && !location.empty() && m_sockets[i].location == port))
            return i;
    Socket socket;
    socket.location = where;
    const auto labelled = m_setup.slots.find(where);
    const auto byDevice = m_setup.slots.find(device);
    // The label is looked up by location or port name first, then by the full device name, and
    // falls back to the place itself, so it is empty only if the job or the place is.
    socket.label = labelled != m_setup.slots.end() ? labelled->second : byDevice != m_setup.slots.end() ? byDevice->second : where;
    // Unique by construction: labels that read alike as a path ("A 1", "A_1") or that end as
    // another's suffix ("X_2", "X", "X") each get an id no other socket has.
    const std::string base = UrlSafe(socket.label);
    const auto taken = [&](const std::string& id) {
        return std::any_of(m_sockets.begin(), m_sockets.end(), [&](const Socket& other) { return other.id == id; });
    };
    socket.id = base;
    // The new socket is not in m_sockets yet, so it cannot collide with itself. For the labels
    // "X_2", "X", "X" the third finds X and X_2 taken and becomes X_3.
    for (int n = 2; taken(socket.id); ++n)
        socket.id = base + "_" + std::to_string(n);
    m_sockets.push_back(socket);
    // An index rather than a reference, since adding a later socket may move the vector's
    // elements.
    return m_sockets.size() - 1;
}

void Station::Start(const std::string& device, const std::vector<PortInfo>& ports)
{
    const std::string port = PortShownName(device);
    std::string location, serial;
    // The port's own entry; another name for the same device (a link) only when it has none.
    const auto exact = std::find_if(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.IsUsb() && p.device == device; });
    for (const PortInfo& p : ports)
        if (p.IsUsb() && (exact != ports.end() ? &p == &*exact : SameDevice(p.device, device))) {
            location = p.location;
            serial = p.serial;
        }
    // Without a matching USB entry the location is empty and the socket goes by its port name.
    // Each Start counts a new unit at attempt 1; retries keep the unit's number and raise only the
    // attempt.
    const std::size_t socket = SocketOf(device, location, port);
    m_sockets[socket].device = device;
    Launch(socket, ++m_units, 1, device, serial);
}

// Writes the kept entries oldest first and stops at the first that fails, so the journal gets them
// in the order they arose. An entry leaves the queue only once written. True means that nothing is
// waiting, also when nothing was.
bool Station::JournalHolds()
{
    while (!m_unjournalled.empty()) {
        std::string why;
        // A look, not a wait: the station's loop goes on for the scanners under way.
        m_journal.Patience(100);
        Unjournalled& first = m_unjournalled.front();
        const bool written = first.event ? m_journal.AppendEvent(first.body, why) : m_journal.Append(first.body, why);
        m_journal.Patience(5000);
        if (!written) {
            m_journalTrouble = why;
            return false;
        }
        // Record withheld this from the view while the journal lacked it, so the view gets it
        // here.
        if (!first.event)
            m_view.Recorded(first.body);
        m_unjournalled.erase(m_unjournalled.begin());
        if (m_unjournalled.empty())
            Tell("the journal " + m_journal.Path() + " takes records again: every record is in it, and the held sockets start");
    }
    return true;
}

void Station::LaunchHeld()
{
    // Kept records are tried again even with no socket waiting: held in memory they are not durable.
    if ((m_held.empty() && m_unjournalled.empty()) || ScannerRun::Clock::now() < m_nextJournalTry)
        return;
    // Pump calls this on every pass, so the time limit keeps a failing journal from costing each
    // pass its wait.
    m_nextJournalTry = ScannerRun::Clock::now() + std::chrono::seconds(1);
    if (!JournalHolds())
        return;
    // The list is emptied before the loop because Launch may add to m_held again: a child that
    // cannot start is recorded at once, and if the journal refuses that record, the next start is
    // held. Adding to the list being walked would break the loop.
    for (const HeldStart& h : std::exchange(m_held, {})) {
        m_sockets[h.socket].held.clear();
        if (!m_stopping)
            Launch(h.socket, h.unit, h.attempt, h.device, h.serial);
    }
}

void Station::Launch(std::size_t socket, int unit, int attempt, const std::string& device, const std::string& serial)
{
    // With entries kept, the journal gets one more try right here; only if that fails is the start
    // held.
    if (!m_unjournalled.empty() && !JournalHolds()) {
        // Started only when what it does can be recorded.
        m_sockets[socket].held = "waits: the journal " + m_journal.Path() + " cannot take records (" + m_journalTrouble +
                                 "); no scanner is started until it can";
        m_sockets[socket].device = device;
        // One held start per socket: a newer request replaces the older one instead of starting
        // two children on the same device.
        std::erase_if(m_held, [&](const HeldStart& h) { return h.socket == socket; });
        m_held.push_back({socket, unit, attempt, device, serial});
        m_view.Notice(m_sockets[socket].label + " " + m_sockets[socket].held);
        return;
    }
    auto run = std::make_unique<ScannerRun>();
    run->socket = socket;
    run->unit = unit;
    run->attempt = attempt;
    run->device = device;
    run->port = PortShownName(device);
    run->slot = m_sockets[socket].location == run->port ? std::string() : m_sockets[socket].location;
    run->serial = serial;
    run->label = m_sockets[socket].label;
    run->started = UtcNow();
    run->setup = m_snapshot;
    run->child = std::make_unique<ChildProcess>();
    const std::size_t index = m_runs.size();
    m_sockets[socket].last = index;
    // The release comes from the same snapshot the run keeps, so what the child is told to write
    // and what Record later names agree.
    const StationSetup& release = *m_snapshot;
    // The child's words become the record's reason: records are in one language whatever the desk's.
    std::vector<std::string> args = {"write", "-p", device, "--events", "--lang", "en", release.file};
    if (m_setup.noWait)
        args.push_back("--no-wait");
    if (!release.kind.empty())
        args.insert(args.end(), {"-k", release.kind});
    if (!release.expectSha256.empty())
        args.insert(args.end(), {"--sha256", release.expectSha256});
    // The run lives on the heap, so r stays valid when m_runs grows, even if Finish below launches
    // a retry from inside this call.
    ScannerRun& r = *run;
    m_runs.push_back(std::move(run));
    m_view.Started(r);
    std::string error;
    // The callback touches only the queue, under m_mutex, and names the run by index; the run
    // itself is changed by Take, on the thread that calls Pump.
    const auto onLine = [this, index](bool fromStderr, std::string text, bool eof) {
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back({index, fromStderr, std::move(text), eof});
        }
        m_cv.notify_one();
    };
    // A child that never started sends no end of stream, so the run is finished here, with the
    // start error as its reason. It still gets a record and may be retried like any other failure.
    if (!r.child->Start(m_setup.program, args, onLine, error)) {
        r.streamsOpen = 0;
        r.errors = error;
        Finish(r);
    }
}

void Station::Pump(std::chrono::milliseconds wait)
{
    std::deque<ChildLine> lines;
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, wait, [this] { return !m_lines.empty(); });
        // The whole queue is taken at once and worked through after the lock is released.
        // Callbacks can go on queueing meanwhile, and Take may itself start a child whose callback
        // needs the same mutex.
        lines = std::exchange(m_lines, {});
    }
    for (const ChildLine& line : lines)
        Take(*m_runs[line.run], line);
    LaunchHeld();
}

void Station::Take(ScannerRun& run, const ChildLine& line)
{
    // Any line from either stream, even one that is not understood, counts as a sign of life for
    // StopStalled.
    run.lastWord = Clock::now();
    if (line.eof) {
        // The attempt ends when its last stream closes, not when an outcome is read, so an error
        // printed after the report still reaches the reason.
        if (--run.streamsOpen == 0)
            Finish(run);
        return;
    }
    if (line.fromStderr) {
        // A message box may take several lines: the reason is all of them.
        if (std::string reason = ReasonOf(line.text); !reason.empty() && run.errors.find(reason) == std::string::npos)
            run.errors += (run.errors.empty() ? "" : " ") + reason;
        return;
    }
    // Parsing without exceptions: broken JSON gives a discarded value, which is no object. Such
    // text is gathered in message, which Finish uses as the reason when stderr gave none.
    nlohmann::json event = line.text.empty() || line.text[0] != '{' ? nlohmann::json() : nlohmann::json::parse(line.text, nullptr, false);
    if (!event.is_object()) {
        if (!line.text.empty())
            run.message += (run.message.empty() ? "" : " ") + line.text;
        return;
    }
    if (event.contains("event")) {
        if (event["event"] == "progress") {
            run.phase = event.value("phase", "");
            run.done = event.value("done", 0LL);
            run.total = event.value("total", 0LL);
            run.clock.Note(PhaseOfName(run.phase), run.lastWord);
            m_view.Progressed(run);
        }
        return;
    }
    // A later report replaces an earlier one. Finish judges it only after the process has ended.
    if (event.contains("outcome"))
        run.result = std::move(event);
}

void Station::Finish(ScannerRun& run)
{
    if (run.child->Started())
        run.end = run.child->Wait();
    else
        run.end.exit = kExitPort;
    run.ended = true;
    run.endedAt = Clock::now();
    run.finished = UtcNow();
    run.seconds = std::chrono::duration<double>(run.endedAt - run.start).count();
    run.exit = run.end.exit;
    const bool reported = run.result.is_object();
    const std::string said = reported ? run.result.value("outcome", "") : "";
    if (reported && run.result.contains("sha256") && run.result["sha256"].is_string())
        run.sha256 = run.result["sha256"].get<std::string>();
    if (reported && run.result.contains("product") && run.result["product"].is_string())
        run.product = run.result["product"].get<std::string>().substr(0, 16);
    // The order of these cases matters. StopStalled kills the child, so a hung run may also carry
    // a signal and would read as killed if signals were tested first. A signal outranks the
    // child's own report, and a reported success counts only with exit 0.
    if (run.hung) {
        run.outcome = "hung";
        run.reason = "its upgrade said nothing for " + std::to_string(m_setup.stallSeconds) + " s and was stopped";
    } else if (run.end.signal != 0) {
        // 9 is a kill from outside: an operator's or the system's, not a fault of its own.
        const bool killed = run.end.signal == 9;
        run.outcome = killed ? "killed" : "crashed";
        run.reason = std::string(killed ? "its upgrade was killed (" : "its upgrade crashed (") +
                     (run.end.signal < 64 ? "signal " : "code ") + std::to_string(run.end.signal) + ")" +
                     (run.errors.empty() ? "" : ": " + run.errors);
    } else if (said == "success" && run.exit != 0) {
        // Its report says one thing and its exit another: nobody can tell what the scanner holds.
        run.outcome = "failed";
        run.reason = "its upgrade reported success but exited " + std::to_string(run.exit) + (run.errors.empty() ? "" : ": " + run.errors);
    } else if (!said.empty()) {
        run.outcome = said;
        run.reason = !run.errors.empty() ? run.errors : run.message;
    } else {
        run.outcome = "failed";
        run.reason = !run.errors.empty() ? run.errors : "its upgrade ended without an outcome (exit " + std::to_string(run.exit) + ")";
    }
    // Success is what both the process and its own report say.
    if (run.exit == 0 && run.outcome != "success")
        run.exit = kExitSomeFailed;
    if (run.Succeeded()) {
        run.reason.clear();
        m_passes.push_back(run.endedAt);
        // The pass just added is at the back, so the loop stops there at the latest and never
        // empties the queue. What stays is the passes of the last hour.
        while (run.endedAt - m_passes.front() > std::chrono::hours(1))
            m_passes.pop_front();
    }
    // With no expected hash to compare against, the first one reported becomes the reference. A
    // different one later raises a notice but leaves the run's outcome alone.
    if (m_setup.expectSha256.empty() && !run.sha256.empty()) {
        if (m_firstSha256.empty())
            m_firstSha256 = run.sha256;
        else if (run.sha256 != m_firstSha256)
            Tell(run.Name() + " got bytes with SHA-256 " + run.sha256 + ", another scanner of this station got " + m_firstSha256 +
                          ": " + m_setup.file + " changed while the station ran");
    }
    // Must come before the clean-up below: Record still reads product and resends from run.result.
    Record(run);
    m_view.Ended(run);
    // A shift keeps every attempt's outcome, not what it took to reach it: its process, its
    // report and its stderr are done with.
    run.child.reset();
    // Code that uses run.child checks ended first, because from here on an ended run has none.
    run.result = nullptr;
    run.errors.clear();
    run.errors.shrink_to_fit();
    if (WorthRetrying(run))
        Launch(run.socket, run.unit, run.attempt + 1, run.device, run.serial);
    else
        NoteUnitEnd(run);
}

void Station::Tell(const std::string& text)
{
    // Only the five latest notices are kept here, while the view is told of each.
    m_notices.push_back(text);
    if (m_notices.size() > 5)
        m_notices.pop_front();
    m_view.Notice(text);
}

// Takes over only what belongs to a release; station, operator, slots and outputs stay. Attempts
// under way keep the old snapshot, but any Launch after this, a retry included, uses the new one.
void Station::ChangeRelease(const StationSetup& next)
{
    m_setup.file = next.file;
    m_setup.kind = next.kind;
    m_setup.expectSha256 = next.expectSha256;
    m_setup.release = next.release;
    m_setup.jobSha256 = next.jobSha256;
    m_setup.signer = next.signer;
    m_setup.signerComment = next.signerComment;
    m_setup.imageProduct = next.imageProduct;
    m_setup.retries = next.retries;
    m_setup.checkSocketAfter = next.checkSocketAfter;
    m_firstSha256.clear();
    m_snapshot = std::make_shared<const StationSetup>(m_setup);
    // A new release is counted on its own: its yield is not mixed with the last one's.
    RestartCounts(false);
}

void Station::SetOperator(const std::string& name)
{
    // Attempts already running are still recorded under the operator who was set when they
    // started.
    m_setup.operatorName = name;
    m_snapshot = std::make_shared<const StationSetup>(m_setup);
}

void Station::Audit(const std::string& kind, const std::string& who, const std::string& role, const std::string& from,
                    const std::string& detail, const std::string& signer)
{
    nlohmann::ordered_json event;
    event["time"] = UtcNow();
    event["station"] = m_setup.station;
    event["kind"] = kind;
    event["who"] = who;
    event["role"] = role;
    event["from"] = from;
    event["detail"] = detail;
    event["release"] = m_setup.release;
    if (!signer.empty())
        event["signer"] = signer;
    // If older entries are waiting, the event joins the queue without trying the journal, which
    // would put it ahead of them. why is then empty and the earlier trouble is kept for the
    // notice. A kept event holds back new starts just as a kept record does.
    if (std::string why; m_journal.IsOpen() && (!m_unjournalled.empty() || !m_journal.AppendEvent(event, why))) {
        if (!why.empty())
            m_journalTrouble = why;
        m_unjournalled.push_back({true, event});
        Tell("the event (" + kind + ") could not be written to the journal " + m_journal.Path() + ": " + m_journalTrouble +
             "; it is kept here and written when the journal takes it");
    }
}

bool Station::WorthRetrying(const ScannerRun& run) const
{
    // With retries at 2, attempts 1 and 2 may be followed by another and attempt 3 may not: three
    // in all. The run must also still be its socket's latest, so a newer start there is not
    // doubled.
    return !run.Succeeded() && !m_stopping && !run.stopAsked && !Final(run.outcome) && run.attempt <= m_setup.retries &&
           m_sockets[run.socket].last && m_runs[*m_sockets[run.socket].last].get() == &run;
}

void Station::Record(const ScannerRun& run)
{
    const auto member = [&](const char* key) {
        return run.result.is_object() && run.result.contains(key) && run.result[key].is_string() ? run.result[key].get<std::string>()
                                                                                                  : std::string();
    };
    const auto resends = run.result.is_object() && run.result.contains("resends") && run.result["resends"].is_number_integer()
                             ? run.result["resends"].get<std::int64_t>()
                             : 0;
    // The order of these keys is the order of the CSV columns and JSON members. clock_synced is
    // optional and set last, so a record without it keeps the others in place.
    nlohmann::ordered_json record;
    record["started"] = run.started;
    const StationSetup& setup = run.setup ? *run.setup : m_setup;
    record["station"] = setup.station;
    record["release"] = setup.release;
    record["operator"] = setup.operatorName;
    record["label"] = run.label;
    record["slot"] = run.slot;
    record["port"] = run.port;
    record["serial"] = run.serial;
    record["product"] = member("product");
    record["file"] = setup.file;
    record["sha256"] = run.sha256;
    record["job"] = setup.jobSha256;
    record["attempt"] = run.attempt;
    record["outcome"] = run.outcome;
    record["exit"] = run.exit;
    record["seconds"] = Rounded(run.seconds);
    record["resends"] = resends;
    record["reason"] = run.reason;
    record["cpu_seconds"] = Rounded(run.end.cpuSeconds);
    record["max_rss_mb"] = Rounded(run.end.maxRssMb);
    record["ended"] = run.finished;
    record["record_id"] = NewUuid();
    record["seq"] = nullptr;
    record["station_id"] = m_journal.StationId();
    record["signer"] = setup.signer;
    record["version"] = kKelmoVersion;
    record["shift"] = m_shift;
    if (const auto synced = ClockSynced())
        record["clock_synced"] = *synced;
    // Durable in the journal first: whatever shows the attempt ended can be found there later.
    if (std::string why; m_journal.IsOpen() && (!m_unjournalled.empty() || !m_journal.Append(record, why))) {
        if (!why.empty())
            m_journalTrouble = why;
        m_unjournalled.push_back({false, record});
        Tell("the record of " + run.Name() + " could not be written to the journal " + m_journal.Path() + ": " + m_journalTrouble +
             "; it is kept here and written when the journal takes it, and no scanner is started until then");
    }
    // The log and the CSV get the record even when the journal refused it. A loss here is reported
    // and remembered but, unlike one in the journal, holds no scanner back.
    for (RecordSink* sink : {m_log.get(), m_csv.get()})
        if (sink && !sink->Append(record)) {
            m_recordLost = true;
            Tell("the record of " + run.Name() + " could not be written to " + sink->Path() + ": " +
                          (errno == ETIMEDOUT ? "its reader took nothing for " + std::to_string(RecordSink::kStreamWaitMs / 1000) + " s"
                                              : std::string(std::strerror(errno))));
        }
    if (m_unjournalled.empty() || !m_journal.IsOpen())
        m_view.Recorded(record);  // else once the journal has it
}

// Each kind of name is tried on all sockets before the next kind, so one socket's id beats
// another's equal label. The pointer is good only until a socket is added.
Socket* Station::Find(const std::string& which)
{
    // An id first: it is what the console sends, and no two sockets share one.
    for (const auto& same : {&Socket::id, &Socket::label, &Socket::location})
        for (Socket& s : m_sockets)
            if (s.*same == which)
                return &s;
    return nullptr;
}

Station::Control Station::StopSocket(const std::string& which)
{
    Socket* socket = Find(which);
    if (!socket)
        return Control::Unknown;
    if (!socket->held.empty()) {
        // A scanner waiting for the journal is simply not started.
        const std::size_t index = static_cast<std::size_t>(socket - m_sockets.data());
        std::erase_if(m_held, [&](const HeldStart& h) { return h.socket == index; });
        socket->held.clear();
        return Control::Taken;
    }
    if (!socket->last || m_runs[*socket->last]->ended)
        return Control::NotNow;
    ScannerRun& run = *m_runs[*socket->last];
    // stopAsked rules out an automatic retry whatever outcome follows; stopSent keeps a repeated
    // request from sending the line twice. The run ends later, through Pump.
    run.stopAsked = true;
    if (!run.stopSent) {
        run.child->WriteLine("stop");
        run.stopSent = true;
    }
    return Control::Taken;
}

Station::Control Station::RetrySocket(const std::string& which)
{
    Socket* socket = Find(which);
    if (!socket)
        return Control::Unknown;
    if (!socket->last || !m_runs[*socket->last]->ended || m_stopping)
        return Control::NotNow;
    const ScannerRun& last = *m_runs[*socket->last];
    // A retry by hand ignores the retry limit and the last outcome, but still raises the attempt
    // number, so it can use up the automatic retries. Taken means the request was accepted: Launch
    // may still hold the start or fail to make it.
    Launch(last.socket, last.unit, last.attempt + 1, last.device, last.serial);
    return Control::Taken;
}

int Station::RetryFailed()
{
    int started = 0;
    // Held sockets read "held" and are passed over, since their start is already waiting.
    for (const Socket& socket : std::vector<Socket>(m_sockets))
        if (socket.State(m_runs) == "failed" || socket.State(m_runs) == "stopped")
            started += RetrySocket(socket.id) == Control::Taken;
    return started;
}

void Station::StopAll()
{
    // Set first, since it bars automatic retries, retries by hand and held starts. The children
    // are only asked to stop, so Pump has to go on until they have ended.
    m_stopping = true;
    for (const HeldStart& h : std::exchange(m_held, {}))
        m_sockets[h.socket].held.clear();
    for (auto& run : m_runs)
        if (!run->ended && !run->stopSent) {
            run->child->WriteLine("stop");
            run->stopSent = true;
        }
}

void Station::StopStalled()
{
    const auto limit = std::chrono::seconds(m_setup.stallSeconds);
    for (auto& run : m_runs)
        if (!run->ended && !run->hung && Clock::now() - run->lastWord > limit) {
            // Marked before the kill, so that Finish gives "hung" as the outcome and a second pass
            // does not kill again. The run is not finished here: that follows when its streams
            // close.
            run->hung = true;
            run->child->Kill();
        }
}

// Each retry adds a run for the same device, so all of them are looked at. A device without any
// run counts as ended too.
bool Station::Ended(const std::string& device) const
{
    for (const auto& run : m_runs)
        if (run->device == device && !run->ended)
            return false;
    return true;
}
