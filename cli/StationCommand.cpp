// station: every scanner of a tray upgraded at once, each by a child process running the
// ordinary write, so that one scanner's crash, hang or fault is nobody else's.
#include "cli/Changeover.h"
#include "cli/Commands.h"
#include "cli/Interrupts.h"
#include "cli/PortAccess.h"
#include "cli/StationConsole.h"
#include "cli/StationKeys.h"
#include "link/DeviceText.h"
#include "station/Job.h"
#include "release/Digest.h"
#include "release/Minisign.h"
#include "cli/Station.h"
#include "cli/StationScreen.h"
#include "image/ImageBuffers.h"
#include "link/PortNames.h"
#include "link/PortWatcher.h"
#include "console/ConsoleState.h"
#include "feed/Feed.h"
#include "journal/Journal.h"
#include "res/Version.h"
#include "station/JsonText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <utility>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// How often --watch looks for scanners that came or went.
constexpr auto kWatchEvery = std::chrono::milliseconds(500);

// The screen, and the records on stdout with --json.
class CommandView : public StationView {
public:
    CommandView(StationScreen& screen, const StationOptions& options, StationConsole* console)
        : m_screen(screen), m_options(options), m_console(console)
    {
    }
    void Started(const ScannerRun& run) override { m_screen.Started(run); }
    void Progressed(ScannerRun& run) override { m_screen.Progressed(run); }
    void Ended(const ScannerRun& run) override { m_screen.Ended(run); }
    void Notice(const std::string& text) override { m_screen.Notice(text); }
    void Recorded(const nlohmann::ordered_json& record) override
    {
        if (m_console)
            m_console->Recorded(record);
        if (m_options.json) {
            std::cout << JsonLine(record) << "\n";
            std::cout.flush();
        }
    }

private:
    StationScreen& m_screen;
    const StationOptions& m_options;
    StationConsole* m_console;
};

// The ports named with -p (or the job's ports), each once, and those matching when not
// watching. kExitDone, or the exit status with the reason printed.
int ResolveTargets(const StationOptions& options, const std::vector<PortInfo>& ports, std::vector<std::string>& devices)
{
    const auto named = [&](const std::string& device) {
        return std::any_of(devices.begin(), devices.end(), [&](const std::string& d) { return SameDevice(d, device); });
    };
    for (const std::string& arg : options.ports) {
        std::string device, error;
        if (!ResolvePort(arg, device, error)) {
            std::cerr << "kelmo_flash: " << error << "\n";
            return kExitPort;
        }
        if (named(device)) {
            std::cerr << "kelmo_flash: " << arg << " is named twice: one upgrade per scanner\n";
            return kExitUsage;
        }
        devices.push_back(device);
    }
    if (options.match.empty() || options.watch)
        return kExitDone;
    std::vector<PortInfo> matching;
    std::string error;
    if (!MatchUsbPorts(ports, options.match, matching, error)) {
        std::cerr << "kelmo_flash: " << error << "\n";
        return kExitUsage;
    }
    for (const PortInfo& p : matching)
        if (!named(p.device))
            devices.push_back(p.device);
    return kExitDone;
}

// Everything a file holds, as text; false when it cannot be read.
bool ReadAll(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// With a trust, the job must carry a good signature of one of its keys: the hash in the job then
// binds the image too. kExitDone with the signer in setup, or kExitFile with the reason said.
int CheckJobSignature(const std::string& trustFile, const Job& job, StationSetup& setup)
{
    const auto refuse = [&](const std::string& why) {
        std::cerr << "kelmo_flash: " << job.path << " is refused: " << why << " (trust: " << trustFile << ")\n";
        return kExitFile;
    };
    std::string text, signature;
    // The trust first: one that cannot be read is the reason, whatever the job carries.
    std::vector<PublicKey> keys;
    if (std::string why; !LoadTrust(trustFile, keys, why))
        return refuse(why);
    const std::string sigPath = job.path + ".minisig";
    if (!std::ifstream(sigPath).good())
        return refuse("it carries no signature (" + sigPath + " is missing), and this station runs only releases an engineer signed");
    if (!ReadAll(job.path, text) || !ReadAll(sigPath, signature) || signature.size() > 64 * 1024)
        return refuse("its signature cannot be read");
    const Verified verified = VerifySignature(std::vector<std::uint8_t>(text.begin(), text.end()), signature, keys);
    if (!verified.ok)
        return refuse(verified.reason);
    // The bytes verified are the bytes the job was read from.
    if (Sha256OfBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != job.sha256)
        return refuse("it changed while it was read");
    setup.signer = verified.signer;
    setup.signerComment = verified.signerComment;
    // Said at the start, so whoever watches the line knows whose release it runs, under which trust.
    std::cerr << "release " << job.release << ", signed by " << SignerText(setup.signer, setup.signerComment) << " (trust: " << trustFile
              << ")\n";
    return kExitDone;
}

// Takes the job's release, scanners and labels into the options and the setup. kExitDone, or
// the exit status with the reason printed: 1 for the job's own faults, 2 for its file's.
int TakeJob(StationOptions& options, StationSetup& setup)
{
    Job job;
    std::string reason;
    const JobError error = LoadJob(options.job, job, reason);
    if (error != JobError::None) {
        std::cerr << "kelmo_flash: " << reason << "\n";
        return error == JobError::File ? kExitFile : kExitUsage;
    }
    if (!options.file.empty() || !options.ports.empty() || !options.match.empty() || !options.kind.empty()) {
        std::cerr << "kelmo_flash: with --job, the job names the file, the kind and the scanners\n";
        return kExitUsage;
    }
    const std::string trust = options.trust.empty() ? DefaultTrustFile() : options.trust;
    if (!trust.empty())
        if (const int status = CheckJobSignature(trust, job, setup); status != kExitDone)
            return status;
    options.file = job.file;
    options.kind = job.kind;
    options.match = job.match;
    options.ports = job.ports;
    if (options.operatorName.empty())
        options.operatorName = job.operatorName;
    if (options.topic.empty())
        options.topic = job.topic;
    setup.expectSha256 = job.fileSha256;
    setup.release = job.release;
    setup.station = job.station;
    setup.jobSha256 = job.sha256;
    setup.slots = job.slots;
    setup.checkSocketAfter = job.checkSocketAfter;
    setup.shiftTimes = job.shiftTimes;
    setup.slotOrder = job.slotOrder;
    setup.retries = job.retries;
    return kExitDone;
}

// The plant feed's options make sense together or not at all. kExitDone, or kExitUsage said.
int CheckFeedOptions(const StationOptions& options)
{
    std::string error;
    if (options.mqtt.empty()) {
        if (!options.mqttAuth.empty() || !options.mqttCa.empty() || (!options.topic.empty() && options.job.empty()))
            error = "--topic, --mqtt-auth and --mqtt-ca are the plant feed's: they go with --mqtt URL";
    } else if (options.topic.empty()) {
        error = "--mqtt needs the station's topic root: --topic ROOT (or \"topic\" in the job), such as acme/plant1/line3/station2";
    } else {
        CheckTopicRoot(options.topic, error);
    }
    if (error.empty())
        return kExitDone;
    std::cerr << "kelmo_flash: " << error << "\n";
    return kExitUsage;
}

// The console's address for the plant's page: the one named, else the served one when others can
// reach it (never a loopback or an any-address, which mean nothing in another's browser).
std::string PublishedConsole(const std::string& publicUrl, const std::string& served)
{
    if (!publicUrl.empty())
        return publicUrl;
    for (const char* local : {"://127.", "://localhost", "://[::1]", "://0.0.0.0", "://[::]"})
        if (served.find(local) != std::string::npos)
            return {};
    return served;
}

// The operator's commands, as typed: each acted on, kept as an event, and a word on what
// became of it.
std::string Obey(Station& station, const ReleaseRules& rules, const std::string& line)
{
    const StationCommandLine command = ParseStationCommand(line);
    const auto said = [&](Station::Control c, const char* taken, const char* notNow) {
        return c == Station::Control::Taken   ? command.label + ": " + taken
               : c == Station::Control::NotNow ? command.label + ": " + notNow
                                               : "no socket " + command.label;
    };
    const auto audit = [&](const char* kind, const std::string& detail) {
        station.Audit(kind, station.Setup().operatorName, "operator", "terminal", detail);
    };
    switch (command.verb) {
    case 's': audit("stop", command.label); return said(station.StopSocket(command.label), "stopping", "not running");
    case 'r': audit("retry", command.label); return said(station.RetrySocket(command.label), "started again", "still running");
    case 'S': {
        const int started = station.StartAll();
        audit("start_all", std::to_string(started) + " new scanners started");
        return std::to_string(started) + " new scanners started";
    }
    case 'N':
        station.RestartCounts(true);
        audit("new_shift", "the counters start again");
        return "new shift: the counters start again";
    case 'R': {
        const int started = station.RetryFailed();
        audit("retry_failed", std::to_string(started) + " started again");
        return std::to_string(started) + " failed started again";
    }
    case 'o': {
        const std::string name = OperatorName(command.label), was = station.Setup().operatorName;
        if (name.empty())
            return "o NAME: 1 to 64 characters";
        station.SetOperator(name);
        station.Audit("operator", name, "operator", "terminal", "operator " + (was.empty() ? std::string("(none)") : was) + " -> " + name);
        return "operator " + name;
    }
    case 'j': {
        std::string text, signature;
        if (!ReadAll(command.label, text))
            return "cannot read the job " + command.label;
        ReadAll(command.label + ".minisig", signature);
        bool taken = false;
        return ChangeRelease(station, rules, command.label, text, signature, std::filesystem::path(command.label).parent_path().string(), false,
                             "operator", station.Setup().operatorName, "terminal", taken);
    }
    default:
        return "'" + line + "'? S starts a new scanner in every idle socket, s LABEL stops, r LABEL retries the same scanner, R retries "
               "every failed one, N starts a new shift, o NAME sets the operator, j JOB changes the release";
    }
}

// A node that has just appeared may not be ours to open yet: udev gives it its group and mode
// a moment later. Waits until it opens for reading and writing, or until the moment is over.
bool Usable(const std::string& device)
{
#ifdef _WIN32
    (void)device;
    return true;
#else
    return access(device.c_str(), R_OK | W_OK) == 0;
#endif
}
constexpr auto kNodeSettles = std::chrono::seconds(3);

}  // namespace

int RunStation(StationOptions options)
{
    if (options.learnSlots)
        return RunLearnSlots(options);
    StationSetup setup;
    if (!options.job.empty()) {
        if (const int status = TakeJob(options, setup); status != kExitDone)
            return status;
    } else if (const std::string trust = options.trust.empty() ? DefaultTrustFile() : options.trust; !trust.empty()) {
        std::cerr << "kelmo_flash: this station runs only releases an engineer signed (trust: " << trust
                  << "): give the signed job with --job JOB.json (JOB.json.minisig beside it)\n";
        return kExitFile;
    }
    if (const int status = CheckFeedOptions(options); status != kExitDone)
        return status;
    if (options.file.empty()) {
        std::cerr << "kelmo_flash: name the data file, or a job with --job\n";
        return kExitUsage;
    }
    if (options.ports.empty() && options.match.empty()) {
        std::cerr << "kelmo_flash: name the scanners: -p PORT for each, or --match usb:VID:PID for every one of a kind\n";
        return kExitUsage;
    }
    // A console watches for scanners, as a line plugs them in while it serves.
    if (!options.serve.empty() && !options.match.empty())
        options.watch = true;
    if ((!options.tokenFile.empty() || !options.engineerTokenFile.empty()) && options.serve.empty()) {
        std::cerr << "kelmo_flash: --token-file is the console's: it goes with --serve\n";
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
    setup.program = SelfExecutable();
    setup.file = AbsolutePath(options.file);
    setup.imageProduct = ImageProductOf(setup.file);
    setup.kind = options.kind;
    setup.noWait = options.noWait;
    setup.stallSeconds = options.stallSeconds;
    setup.log = options.log;
    setup.csv = options.csv;
    setup.operatorName = options.operatorName;
    setup.journal = options.journal;
    if (setup.journal.empty()) {
        setup.journal = DefaultJournalPath(setup.station.empty() ? "station" : setup.station, error);
        if (setup.journal.empty()) {
            std::cerr << "kelmo_flash: " << error << "\n";
            return kExitUsage;
        }
    }

    PortWatcher watcher;
    watcher.Poll();
    const std::vector<PortInfo>& ports = watcher.Ports();
    std::vector<std::string> devices;
    if (const int status = ResolveTargets(options, ports, devices); status != kExitDone)
        return status;
    if (devices.empty() && !options.watch) {
        std::cerr << "kelmo_flash: no USB serial port matches " << options.match << "; `kelmo_flash ports` lists what is plugged in\n";
        return kExitPort;
    }

    // With --json, stdout holds JSON alone: the console's address goes where the screen goes.
    std::FILE* screenOut = options.json ? stderr : stdout;
    std::unique_ptr<StationConsole> console;
    if (!options.serve.empty())
        console = std::make_unique<StationConsole>();
    const bool rows = CanRedrawInPlace(screenOut);
    StationScreen screen(screenOut, rows, options.watch ? options.match : std::string());
    CommandView view(screen, options, console.get());
    Station station(setup, view);
    if (!station.OpenRecords(error)) {
        std::cerr << "kelmo_flash: " << error << "\n";
        return kExitFile;
    }
    if (console && !console->Start(options.serve, options.tokenFile, options.engineerTokenFile, IsTerminal(screenOut), setup.journal, error)) {
        std::cerr << "kelmo_flash: " << error << "\n";
        return kExitUsage;
    }
    std::unique_ptr<Feed> feed;
    if (!options.mqtt.empty()) {
        FeedSettings settings;
        settings.url = options.mqtt;
        settings.topic = options.topic;
        settings.authFile = options.mqttAuth;
        settings.caFile = options.mqttCa;
        settings.journal = setup.journal;
        settings.presence = {{"station", setup.station},
                             {"station_id", station.JournalFile().StationId()},
                             {"release", setup.release},
                             {"version", kKelmoVersion},
                             {"console", console ? PublishedConsole(options.publicUrl, console->Address()) : std::string()}};
        feed = std::make_unique<Feed>();
        if (!feed->Start(settings, error)) {
            std::cerr << "kelmo_flash: " << error << "\n";
            return kExitUsage;
        }
    }
    std::fprintf(screenOut, "journal: %s\n", setup.journal.c_str());
    StationKeys keys;
    const std::string hint = "keys: S start all, s LABEL stop, r LABEL retry, R every failed, N new shift, o NAME operator, j JOB release";
    ReleaseRules rules;
    rules.trust = options.trust.empty() ? DefaultTrustFile() : options.trust;
    rules.releases = !options.releases.empty() ? options.releases
                     : !options.job.empty()   ? std::filesystem::path(AbsolutePath(options.job)).parent_path().string()
                                              : std::filesystem::path(setup.file).parent_path().string();
    if (console)
        console->SetReleaseRules(rules);
    std::string lastWord;
    SetQuitAtOnceHook(KillAllChildren);
    for (const std::string& device : devices)
        station.Start(device, ports);
    if (console) {
        // The page has the sockets from its first request on.
        console->Tick(station, true);
        std::fprintf(screenOut, "console: %s\n", console->Shown().c_str());
        std::fflush(screenOut);
    }

    std::vector<std::string> seen = devices;  // --watch: upgraded since they were plugged in
    std::map<std::string, Clock::time_point> settling;  // --watch: appeared, not yet ours to open
    auto lastLook = Clock::now();
    auto lastFeedState = Clock::now() - std::chrono::seconds(1);
    FeedStatus feedWas;
    std::string feedRelease = setup.release;
    bool stopping = false;
    for (;;) {
        station.Pump(std::chrono::milliseconds(100));
        if (Interrupted() && !stopping) {
            stopping = true;
            station.StopAll();
        }
        for (const std::string& command : keys.Take())
            if (!stopping) {
                lastWord = Obey(station, rules, command);
                if (!keys.OnTerminal())
                    screen.Notice(lastWord);
            }
        station.StopStalled();
        station.LookAtTheClock();
        if (feed) {
            const FeedStatus now = feed->Status();
            const std::string line = feed->StatusLine();
            screen.SetFeedLine(line);
            if (console)
                console->SetFeedLine(line);
            // One line per change of connection, not per record, where rows are not redrawn.
            if (!rows && (now.connected != feedWas.connected || now.problem != feedWas.problem))
                screen.Notice(line);
            feedWas = now;
            if (station.Setup().release != feedRelease) {
                feedRelease = station.Setup().release;
                feed->SetRelease(feedRelease);
            }
            if (Clock::now() - lastFeedState >= std::chrono::milliseconds(250)) {
                lastFeedState = Clock::now();
                feed->PublishState(JsonLine(ConsoleState(station, line, now.waiting)));
            }
        }
        if (console)
            console->Tick(station, !stopping);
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
                    const auto first = settling.try_emplace(p.device, Clock::now()).first->second;
                    if (!Usable(p.device) && Clock::now() - first < kNodeSettles)
                        continue;
                    settling.erase(p.device);
                    seen.push_back(p.device);
                    station.Start(p.device, ports);
                }
        }
        const StationCounts counts = station.Counts();
        const std::string typing = keys.Typing();
        screen.Refresh(station, keys.OnTerminal() ? hint + (typing.empty() ? (lastWord.empty() ? "" : "  (" + lastWord + ")") : "  > " + typing)
                                                  : std::string());
        // A console stays for the operator's retries until the station is stopped.
        if (counts.running == 0 && ((!options.watch && !console) || stopping))
            break;
    }

    const StationCounts counts = station.Counts();
    screen.Refresh(station, {}, true);
    screen.Summary(station);
    if (feed) {
        // The plant gets a last chance to store and confirm what waits; the rest goes at the next start.
        feed->PublishState(JsonLine(ConsoleState(station, feed->StatusLine(), feed->Status().waiting)));
        if (const std::int64_t left = feed->Finish(std::chrono::seconds(10)); left > 0)
            std::fprintf(screenOut, "plant feed: %lld %s not stored by the plant yet %s in the journal %s for the station's next start\n",
                         static_cast<long long>(left), left == 1 ? "record" : "records", left == 1 ? "waits" : "wait", setup.journal.c_str());
        else
            std::fprintf(screenOut, "plant feed: every record stored by the plant\n");
        std::fflush(screenOut);
    }
    // A lost record outweighs how the station was ended: nothing may hide it.
    const int exit = station.RecordLost() ? kExitSomeFailed : Interrupted() ? kExitInterrupted : counts.failed > 0 ? kExitSomeFailed : kExitDone;
    if (options.json)
        std::cout << JsonLine({{"command", "station"},
                               {"succeeded", counts.succeeded},
                               {"failed", counts.failed},
                               {"attempts", counts.attempts},
                               {"first_pass_yield", counts.firstPassYield < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(counts.firstPassYield)},
                               {"per_hour", counts.perHour},
                               {"exit", exit}})
                  << "\n";
    std::cout.flush();
    MarkFinished();
    return exit;
}

int RunLearnSlots(const StationOptions& options)
{
    std::vector<PortInfo> matching;
    std::string error;
    if (!options.match.empty() && !MatchUsbPorts({}, options.match, matching, error)) {
        std::cerr << "kelmo_flash: " << error << "\n";
        return kExitUsage;
    }
    std::cout << "Plug the scanners in, one socket after the other, left to right; Ctrl-C when done." << std::endl;
    PortWatcher watcher;
    watcher.Poll();
    // What is plugged in already is not a socket being shown to us.
    std::vector<std::string> known;
    for (const PortInfo& p : watcher.Ports())
        known.push_back(p.location.empty() ? p.device : p.location);
    std::vector<std::string> learnt;
    while (!Interrupted()) {
        std::this_thread::sleep_for(kWatchEvery);
        watcher.Poll();
        for (const PortInfo& p : watcher.Ports()) {
            if (!p.IsUsb() || p.location.empty())
                continue;
            if (!options.match.empty() && (MatchUsbPorts({p}, options.match, matching, error), matching.empty()))
                continue;
            if (std::find(known.begin(), known.end(), p.location) != known.end())
                continue;
            known.push_back(p.location);
            learnt.push_back(p.location);
            std::cout << "A" << learnt.size() << "  " << p.location << "  " << p.device << "  " << p.UsbId()
                      << (p.serial.empty() ? "" : "  " + ShownText(p.serial)) << std::endl;
        }
    }
    nlohmann::ordered_json slots = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < learnt.size(); ++i) {
        // Appended rather than "A" + ...: GCC 12 takes that concatenation for an overlapping
        // copy (-Wrestrict, a known false positive) once it is inlined here.
        std::string label = "A";
        label += std::to_string(i + 1);
        slots[learnt[i]] = label;
    }
    std::cout << "\"slots\": " << slots.dump(2) << std::endl;
    MarkFinished();
    return kExitDone;
}
