#include "station/Station.h"

#include "station/ExitCode.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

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

// Figures to the millisecond or the kilobyte: more digits would only be noise in a record.
double Rounded(double value) { return std::round(value * 1000) / 1000; }

}  // namespace

std::string JsonLine(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string ScannerRun::Name() const { return slot.empty() ? port : slot + " " + port; }

Station::Station(StationSetup setup, StationView& view) : m_setup(std::move(setup)), m_view(view), m_log(m_setup.log) {}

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
    std::vector<std::string> args = {"write", "-p", device, "--events", m_setup.file};
    if (m_setup.noWait)
        args.push_back("--no-wait");
    if (!m_setup.kind.empty())
        args.insert(args.end(), {"-k", m_setup.kind});
    ScannerRun& r = *run;
    m_runs.push_back(std::move(run));
    m_view.Started(r);
    std::string error;
    const auto onLine = [this, index](bool fromStderr, std::string text, bool eof) {
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back({index, fromStderr, std::move(text), eof});
        }
        m_cv.notify_one();
    };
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
        lines = std::exchange(m_lines, {});
    }
    for (const ChildLine& line : lines)
        Take(*m_runs[line.run], line);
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
    run.seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
    run.exit = run.end.exit;
    const std::string said = run.result.is_object() ? run.result.value("outcome", "") : "";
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
    if (run.Succeeded())
        run.reason.clear();
    Record(run);
    m_view.Ended(run);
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
    nlohmann::ordered_json record;
    record["started"] = run.started;
    record["slot"] = run.slot;
    record["port"] = run.port;
    record["serial"] = run.serial;
    record["product"] = member("product");
    record["file"] = m_setup.file;
    record["sha256"] = m_setup.sha256;
    record["outcome"] = run.outcome;
    record["exit"] = run.exit;
    record["seconds"] = Rounded(run.seconds);
    record["resends"] = resends;
    record["reason"] = run.reason;
    record["cpu_seconds"] = Rounded(run.end.cpuSeconds);
    record["max_rss_mb"] = Rounded(run.end.maxRssMb);
    if (!m_setup.log.empty() && !m_log.Append(JsonLine(record))) {
        m_recordLost = true;
        m_view.RecordLost(run, std::strerror(errno));
    }
    m_view.Recorded(record);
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
    const auto limit = std::chrono::seconds(m_setup.stallSeconds);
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
