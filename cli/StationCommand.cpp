// station: every scanner of a tray upgraded at once, each by a child process running the
// ordinary write, so that one scanner's crash, hang or fault is nobody else's.
#include "cli/Commands.h"
#include "cli/Events.h"
#include "cli/PortAccess.h"
#include "cli/Sha256.h"
#include "cli/Station.h"
#include "cli/StationLog.h"
#include "cli/StationScreen.h"
#include "image/ImageBuffers.h"
#include "link/PortNames.h"
#include "link/PortWatcher.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// How often --watch looks for scanners that came or went.
constexpr auto kWatchEvery = std::chrono::milliseconds(500);

struct ChildLine {
    std::size_t run;
    bool fromStderr;
    std::string text;
    bool eof;
};

// Lines from every child's reader threads, taken in by the station's one thread.
class LineQueue {
public:
    void Push(ChildLine line)
    {
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::move(line));
        }
        m_cv.notify_one();
    }
    std::deque<ChildLine> Take(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, wait, [this] { return !m_lines.empty(); });
        return std::exchange(m_lines, {});
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<ChildLine> m_lines;
};

std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// What a child said on stderr that is its reason, without our name in front.
std::string ReasonOf(std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    const std::string prefix = "kelmo_flash: ";
    if (line.rfind(prefix, 0) == 0)
        line.erase(0, prefix.size());
    // The echo of our own stop request is not why it ended.
    if (line.rfind("asked to terminate", 0) == 0 || line.rfind("interrupted;", 0) == 0)
        return {};
    return line;
}

class Station {
public:
    Station(const StationOptions& options, std::string file, std::string sha256, StationScreen& screen)
        : m_options(options), m_file(std::move(file)), m_sha256(std::move(sha256)), m_screen(screen), m_log(options.log)
    {
    }

    void Start(const std::string& device, const std::vector<PortInfo>& ports);
    void Pump(std::chrono::milliseconds wait);
    void StopAll();
    void StopStalled();
    StationCounts Counts() const;
    bool Ended(const std::string& device) const;
    bool RecordLost() const { return m_recordLost; }
    std::vector<std::unique_ptr<ScannerRun>>& Runs() { return m_runs; }

private:
    void Take(ScannerRun& run, const ChildLine& line);
    void Finish(ScannerRun& run);
    void Record(const ScannerRun& run);

    const StationOptions& m_options;
    std::string m_file, m_sha256;
    StationScreen& m_screen;
    StationLog m_log;
    bool m_recordLost = false;
    LineQueue m_queue;
    std::vector<std::unique_ptr<ScannerRun>> m_runs;
};

void Station::Start(const std::string& device, const std::vector<PortInfo>& ports)
{
    auto run = std::make_unique<ScannerRun>();
    run->device = device;
    // Windows' device path of COM3 is \\.\COM3; the operator knows it as COM3.
    run->port = device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device;
    for (const PortInfo& p : ports)
        if (p.IsUsb() && SameDevice(p.device, device)) {
            run->slot = p.location;
            run->serial = p.serial;
        }
    run->started = UtcNow();
    run->child = std::make_unique<ChildProcess>();
    const std::size_t index = m_runs.size();
    std::vector<std::string> args = {"write", "-p", device, "--events", m_file};
    if (m_options.noWait)
        args.push_back("--no-wait");
    if (!m_options.kind.empty())
        args.insert(args.end(), {"-k", m_options.kind});
    ScannerRun& r = *run;
    m_runs.push_back(std::move(run));
    m_screen.Started(r);
    std::string error;
    if (!r.child->Start(SelfExecutable(), args,
                        [this, index](bool fromStderr, std::string text, bool eof) {
                            m_queue.Push({index, fromStderr, std::move(text), eof});
                        },
                        error)) {
        r.streamsOpen = 0;
        r.errors = error;
        Finish(r);
    }
}

void Station::Take(ScannerRun& run, const ChildLine& line)
{
    run.lastWord = Clock::now();
    if (line.eof) {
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
    if (line.text.empty() || line.text[0] != '{') {
        if (!line.text.empty())
            run.message += (run.message.empty() ? "" : " ") + line.text;
        return;
    }
    auto members = ParseJsonObject(line.text);
    if (members.count("event")) {
        if (members["event"] == "progress") {
            run.phase = members["phase"];
            run.done = std::atoll(members["done"].c_str());
            run.total = std::atoll(members["total"].c_str());
            run.clock.Note(PhaseOfName(run.phase), run.lastWord);
            m_screen.Progressed(run);
        }
        return;
    }
    if (members.count("outcome"))
        run.result = std::move(members);
}

void Station::Finish(ScannerRun& run)
{
    if (run.child->Started())
        run.end = run.child->Wait();
    else
        run.end.exit = kExitPort;
    run.ended = true;
    run.seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
    run.exit = run.end.exit;
    const auto said = run.result.find("outcome");
    if (run.hung) {
        run.outcome = "hung";
        run.reason = "its upgrade said nothing for " + std::to_string(m_options.stallSeconds) + " s and was stopped";
    } else if (run.end.signal != 0) {
        // 9 is a kill from outside: an operator's or the system's, not a fault of its own.
        const bool killed = run.end.signal == 9;
        run.outcome = killed ? "killed" : "crashed";
        run.reason = std::string(killed ? "its upgrade was killed (" : "its upgrade crashed (") +
                     (run.end.signal < 64 ? "signal " : "code ") + std::to_string(run.end.signal) + ")" +
                     (run.errors.empty() ? "" : ": " + run.errors);
    } else if (said != run.result.end()) {
        run.outcome = said->second;
        run.reason = !run.errors.empty() ? run.errors : run.message;
    } else {
        run.outcome = "failed";
        run.reason = !run.errors.empty() ? run.errors : "its upgrade ended without an outcome (exit " + std::to_string(run.exit) + ")";
    }
    // Success is what both the process and its own report say.
    if (run.exit == 0 && run.outcome != "success") {
        run.exit = kExitSomeFailed;
    }
    if (run.Succeeded())
        run.reason.clear();
    Record(run);
    m_screen.Ended(run);
}

void Station::Record(const ScannerRun& run)
{
    const auto member = [&](const char* key) {
        const auto it = run.result.find(key);
        return it == run.result.end() ? std::string() : it->second;
    };
    const std::string resends = member("resends");
    JsonObject record;
    record.Add("started", run.started)
        .Add("slot", run.slot)
        .Add("port", run.port)
        .Add("serial", run.serial)
        .Add("product", member("product"))
        .Add("file", m_file)
        .Add("sha256", m_sha256)
        .Add("outcome", run.outcome)
        .Add("exit", std::int64_t{run.exit})
        .Add("seconds", run.seconds)
        .Add("resends", std::int64_t{resends.empty() ? 0 : std::atoll(resends.c_str())})
        .Add("reason", run.reason)
        .Add("cpu_seconds", run.end.cpuSeconds)
        .Add("max_rss_mb", run.end.maxRssMb);
    if (!m_options.log.empty() && !m_log.Append(record.Str())) {
        m_recordLost = true;
        std::cerr << "kelmo_flash: the record of " << run.port << " could not be written to " << m_options.log << ": "
                  << std::strerror(errno) << "\n";
    }
    if (m_options.json) {
        std::cout << record.Str() << "\n";
        std::cout.flush();
    }
}

void Station::Pump(std::chrono::milliseconds wait)
{
    for (const ChildLine& line : m_queue.Take(wait))
        Take(*m_runs[line.run], line);
}

void Station::StopAll()
{
    for (auto& run : m_runs)
        if (!run->ended && !run->stopSent) {
            run->child->WriteLine("stop");
            run->stopSent = true;
        }
}

void Station::StopStalled()
{
    const auto limit = std::chrono::seconds(m_options.stallSeconds);
    for (auto& run : m_runs)
        if (!run->ended && !run->hung && Clock::now() - run->lastWord > limit) {
            run->hung = true;
            run->child->Kill();
        }
}

StationCounts Station::Counts() const
{
    StationCounts counts;
    for (const auto& run : m_runs)
        (run->ended ? (run->Succeeded() ? counts.succeeded : counts.failed) : counts.running)++;
    return counts;
}

bool Station::Ended(const std::string& device) const
{
    for (const auto& run : m_runs)
        if (run->device == device && !run->ended)
            return false;
    return true;
}

// The ports named with -p, each once. False with the reason printed.
bool ResolveTargets(const StationOptions& options, const std::vector<PortInfo>& ports, std::vector<std::string>& devices)
{
    const auto named = [&](const std::string& device) {
        return std::any_of(devices.begin(), devices.end(), [&](const std::string& d) { return SameDevice(d, device); });
    };
    for (const std::string& arg : options.ports) {
        std::string device, error;
        if (!ResolvePort(arg, device, error)) {
            std::cerr << "kelmo_flash: " << error << "\n";
            return false;
        }
        if (named(device)) {
            std::cerr << "kelmo_flash: " << arg << " is named twice: one upgrade per scanner\n";
            return false;
        }
        devices.push_back(device);
    }
    if (options.match.empty() || options.watch)
        return true;
    std::vector<PortInfo> matching;
    std::string error;
    if (!MatchUsbPorts(ports, options.match, matching, error)) {
        std::cerr << "kelmo_flash: " << error << "\n";
        return false;
    }
    for (const PortInfo& p : matching)
        if (!named(p.device))
            devices.push_back(p.device);
    return true;
}

}  // namespace

int RunStation(const StationOptions& options)
{
    if (options.ports.empty() && options.match.empty()) {
        std::cerr << "kelmo_flash: name the scanners: -p PORT for each, or --match usb:VID:PID for every one of a kind\n";
        return kExitUsage;
    }
    if (options.watch && options.match.empty()) {
        std::cerr << "kelmo_flash: --watch upgrades the scanners that appear: it needs --match usb:VID:PID\n";
        return kExitUsage;
    }
    std::vector<PortInfo> matching;
    std::string error;
    if (!options.match.empty() && !MatchUsbPorts({}, options.match, matching, error)) {
        std::cerr << "kelmo_flash: " << error << "\n";
        return kExitUsage;
    }
    int dataKind = 1;
    std::int64_t size = 0;
    std::string reason;
    if (const int status = CheckDataFile(options.file, options.kind, dataKind, size, reason); status != kExitDone) {
        std::cerr << "kelmo_flash: " << reason << "\n";
        return status;
    }
    const std::string file = AbsolutePath(options.file);
    const std::string sha256 = Sha256OfFile(file);
    if (sha256.empty()) {
        std::cerr << "kelmo_flash: " << options.file << " cannot be read\n";
        return kExitFile;
    }
    if (!options.log.empty() && !StationLog(options.log).Writable()) {
        std::cerr << "kelmo_flash: cannot write the record to " << options.log << ": " << std::strerror(errno) << "\n";
        return kExitFile;
    }

    PortWatcher watcher;
    watcher.Poll();
    const std::vector<PortInfo>& ports = watcher.Ports();
    std::vector<std::string> devices;
    if (!ResolveTargets(options, ports, devices))
        return kExitUsage;
    if (devices.empty() && !options.watch) {
        std::cerr << "kelmo_flash: no USB serial port matches " << options.match << "; `kelmo_flash ports` lists what is plugged in\n";
        return kExitPort;
    }

    std::FILE* screenOut = options.json ? stderr : stdout;
    StationScreen screen(screenOut, CanRedrawInPlace(screenOut), options.watch ? options.match : std::string());
    Station station(options, file, sha256, screen);
    SetQuitAtOnceHook(KillAllChildren);
    for (const std::string& device : devices)
        station.Start(device, ports);

    std::vector<std::string> seen = devices;  // --watch: upgraded since they were plugged in
    auto lastLook = Clock::now();
    bool stopping = false;
    for (;;) {
        station.Pump(std::chrono::milliseconds(100));
        if (Interrupted() && !stopping) {
            stopping = true;
            station.StopAll();
        }
        station.StopStalled();
        if (options.watch && !stopping && Clock::now() - lastLook >= kWatchEvery) {
            lastLook = Clock::now();
            watcher.Poll();
            MatchUsbPorts(ports, options.match, matching, error);
            // One that is gone and done may be upgraded again when it comes back.
            std::erase_if(seen, [&](const std::string& device) {
                for (const PortInfo& p : matching)
                    if (p.device == device)
                        return false;
                return station.Ended(device);
            });
            for (const PortInfo& p : matching)
                if (std::find(seen.begin(), seen.end(), p.device) == seen.end()) {
                    seen.push_back(p.device);
                    station.Start(p.device, ports);
                }
        }
        const StationCounts counts = station.Counts();
        screen.Refresh(station.Runs(), counts);
        if (counts.running == 0 && (!options.watch || stopping))
            break;
    }

    const StationCounts counts = station.Counts();
    screen.Refresh(station.Runs(), counts, true);
    screen.Summary(station.Runs(), counts);
    const int exit = Interrupted() ? kExitInterrupted : counts.failed > 0 || station.RecordLost() ? kExitSomeFailed : kExitDone;
    if (options.json) {
        JsonObject summary;
        summary.Add("command", "station").Add("succeeded", std::int64_t{counts.succeeded}).Add("failed", std::int64_t{counts.failed});
        summary.Add("exit", std::int64_t{exit});
        std::cout << summary.Str() << "\n";
    }
    std::cout.flush();
    MarkFinished();
    return exit;
}
