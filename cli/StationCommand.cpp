// station: every scanner of a tray upgraded at once, each by a child process running the
// ordinary write, so that one scanner's crash, hang or fault is nobody else's.
#include "cli/Commands.h"
#include "cli/PortAccess.h"
#include "station/Sha256.h"
#include "cli/Station.h"
#include "cli/StationScreen.h"
#include "image/ImageBuffers.h"
#include "link/PortNames.h"
#include "link/PortWatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// How often --watch looks for scanners that came or went.
constexpr auto kWatchEvery = std::chrono::milliseconds(500);

// The screen, and the records on stdout with --json.
class CommandView : public StationView {
public:
    CommandView(StationScreen& screen, const StationOptions& options) : m_screen(screen), m_options(options) {}
    void Started(const ScannerRun& run) override { m_screen.Started(run); }
    void Progressed(ScannerRun& run) override { m_screen.Progressed(run); }
    void Ended(const ScannerRun& run) override { m_screen.Ended(run); }
    void Recorded(const nlohmann::ordered_json& record) override
    {
        if (m_options.json) {
            std::cout << JsonLine(record) << "\n";
            std::cout.flush();
        }
    }
    void RecordLost(const ScannerRun& run, const std::string& why) override
    {
        std::cerr << "kelmo_flash: the record of " << run.port << " could not be written to " << m_options.log << ": " << why << "\n";
    }

private:
    StationScreen& m_screen;
    const StationOptions& m_options;
};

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
    CommandView view(screen, options);
    Station station({.program = SelfExecutable(),
                     .file = file,
                     .sha256 = sha256,
                     .kind = options.kind,
                     .noWait = options.noWait,
                     .stallSeconds = options.stallSeconds,
                     .log = options.log},
                    view);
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
    if (options.json)
        std::cout << JsonLine({{"command", "station"}, {"succeeded", counts.succeeded}, {"failed", counts.failed}, {"exit", exit}}) << "\n";
    std::cout.flush();
    MarkFinished();
    return exit;
}
