// kelmo_bench: how close to the wire an upgrade runs. Every figure is a ratio or stands
// beside its reference, and each is the median of several runs.
#include "app/UpgradeDlg.h"
#include "image/ImageBuffers.h"
#include "protocol/BuildCommand.h"
#include "protocol/Commands.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string g_bin = "build/bin";
// The run's scratch directory. main sets it before anything else is called, since images,
// summaries, journals and the broker's files are all placed under it.
std::string g_dir;

struct UpgradeRun {
    double wall = 0;      // s, kelmo_flash from start to exit
    double cpu = 0;       // s, user + system of kelmo_flash
    double maxRssMb = 0;
    int exit = -1;
    std::map<std::string, double> emu;  // the emulator's summary
};

// Joins the two parts of a timeval: 2 s and 500000 us give 2.5.
double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// Finds a number by text search instead of parsing. The opening quote is part of the search, so
// "seconds" does not match inside "active_seconds". The 3 skips two quotes and the colon: in
// {"wall":2.5} the key is found at 1, and 1 + 4 + 3 = 8 is where 2.5 starts. A missing key gives
// 0, the same as a real zero.
double JsonNumber(const std::string& json, const std::string& key)
{
    const auto at = json.find("\"" + key + "\":");
    return at == std::string::npos ? 0 : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// Starts a program and returns its pid without waiting; the caller must reap it. args[0] has to be
// a path, because execv does not search PATH. An empty stdoutPath leaves the output where the
// bench's own goes.
pid_t Spawn(const std::vector<std::string>& args, const std::string& stdoutPath, bool quietStderr = false)
{
    // The child inherits a copy of unwritten output, and freopen would flush that copy, printing
    // the text twice.
    std::cout.flush();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!stdoutPath.empty() && !std::freopen(stdoutPath.c_str(), "w", stdout))
            _exit(126);
        if (quietStderr && !std::freopen("/dev/null", "w", stderr))
            _exit(126);
        // The pointers refer to strings in args, which live until execv replaces the process.
        // execv needs the closing null to find the end of the list.
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stream buffers copied
        // from the parent. 127 means the program did not start; 126 above means a redirection
        // failed.
        _exit(127);
    }
    return pid;
}

// Writes a test image of the given size and returns its path. The fixed seed makes the content the
// same in each run, so figures from different runs rest on the same bytes. The size is in the
// name, so images of different sizes can stand side by side.
std::string MakeImage(std::size_t size)
{
    std::vector<char> bytes(size);
    std::mt19937 rng(42);
    for (auto& b : bytes)
        b = static_cast<char>(rng());
    // The same four bytes as the --product value 4B454C4D given to the emulators. The size check
    // in the loop keeps a file too short to reach 0x1100 from being written past its end.
    const char id[] = {0x4B, 0x45, 0x4C, 0x4D};
    for (int k = 0; k < 4 && 0x1100u + k < size; ++k)
        bytes[0x1100 + k] = id[k];
    const std::string path = g_dir + "/image" + std::to_string(size) + ".krn";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
}

// Runs one emulator and one kelmo_flash against it, and returns the host's cost together with the
// emulator's view. The emulator comes first, because the port to write to is the first line of its
// output.
UpgradeRun Upgrade(const std::string& image, const std::vector<std::string>& emuOptions)
{
    const std::string summary = g_dir + "/summary.json", out = g_dir + "/emu.out";
    // Without this, an emulator that wrote no summary would leave the previous run's figures to be
    // read as this run's.
    std::remove(summary.c_str());
    std::vector<std::string> emuArgs = {g_bin + "/kelmo_scanner_emu", "--product", "4B454C4D", "--exit-after-finish",
                                        "--summary-json", summary};
    emuArgs.insert(emuArgs.end(), emuOptions.begin(), emuOptions.end());
    const pid_t emu = Spawn(emuArgs, out);
    std::string port;
    // Polls for the port name every 5 ms, up to 500 times, so for about 2.5 s. This happens before
    // the clock starts and is not part of the wall time.
    for (int i = 0; i < 500 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream in(out);
        std::getline(in, port);
    }
    UpgradeRun run;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t host = Spawn({g_bin + "/kelmo_flash", "write", "-p", port, "--no-wait", "-q", image}, "/dev/null");
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, so the emulator's CPU time does not mix with the
    // host's.
    wait4(host, &status, 0, &usage);
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    // Linux reports ru_maxrss in KiB.
    run.maxRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // A run ended by a signal has no exit code and stays at -1, which Repeat reports as a failure
    // like any other non-zero value.
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The emulator is reaped before its summary is opened, so the file is no longer being written
    // when it is read.
    waitpid(emu, &status, 0);
    std::ifstream in(summary);
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each key is stored even when the summary lacks it, as 0, so the emu.at calls in main find
    // their entry and do not throw. A new figure read with at must be added here too.
    for (const char* key : {"bytes_in", "bytes_out", "turnaround_median_us", "turnaround_p99_us", "exchanges_timed"})
        run.emu[key] = JsonNumber(json, key);
    return run;
}

// Stations of these many scanners at once, the largest a full production tray.
constexpr int kStationSizes[] = {1, 8, 16, 32};

// A station upgrading n paced emulators at once, each writing the same 64 KiB file.
struct StationRun {
    double worstRatio = 0;   // the slowest scanner's wall / its wire time
    double cpuPerDevice = 0; // station and children: CPU seconds / wall / n
    double maxRssMb = 0;     // the largest scanner process
    int succeeded = 0;
    // The host's own share, by the emulator's clock: from a reply's last byte to the next
    // command's first, per exchange. The median scanner's median, and the worst scanner's p99.
    double turnaroundMedianUs = 0, turnaroundP99Us = 0;
    // Where the slowest scanner's time beyond the wire went, in seconds: before its first byte
    // and after its last (start-up, open, close), the host's turnarounds, the emulator's lateness.
    double slowestWire = 0, slowestOutside = 0, slowestTurnaround = 0, slowestLate = 0;
};

// A browser's open console page: its event stream, read as fast as it comes, until the
// station closes it.
std::thread OpenPage(int port)
{
    // Runs on its own thread so that several pages read at once while the station is being polled.
    // A failed connection just ends the thread.
    return std::thread([port] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
            if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
                char buffer[16384];
                // What arrives is thrown away; reading only keeps the stream moving. The loop ends
                // when read returns 0 at the station's close, or an error, and that is what lets
                // Station join the thread.
                while (read(fd, buffer, sizeof buffer) > 0) {
                }
            }
        }
        close(fd);
    });
}

// Lines of a file that is still being written.
std::vector<std::string> LinesOf(const std::string& path)
{
    // Reads from the start on each call, so a caller that polls must count afresh each time. A
    // last line still without its newline is returned as well.
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A broker on the loopback for the plant feed, started once; its port, 0 when there is none.
int g_brokerPort = 0;
pid_t g_broker = -1;

// Starts mosquitto and waits until it accepts connections. Success sets g_brokerPort, which
// Station puts in its --mqtt address; after a failure that stays 0 and 0 is returned.
int StartBroker()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still 0 here, which lets the kernel pick a free one. getsockname reads the
    // number back, and the socket is closed so that the broker can listen there.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const int port = ntohs(address.sin_port);
    close(fd);
    const std::string conf = g_dir + "/mosquitto.conf";
    // Started as root, mosquitto switches to an unprivileged account unless its configuration
    // names root; the extra line is written only in that case.
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n" << (geteuid() == 0 ? "user root\n" : "");
    g_broker = Spawn({"/usr/sbin/mosquitto", "-c", conf}, g_dir + "/mosquitto.out", true);
    // Up to 200 tries 20 ms apart, about 4 s. Each try takes a new socket, since one whose connect
    // failed cannot be relied on for another attempt.
    for (int k = 0; k < 200; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool up = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (up)
            return g_brokerPort = port;
    }
    std::cerr << "kelmo_bench: mosquitto did not start; the feed's figures are left out\n";
    return 0;
}

// pages < 0: no console; otherwise the station serves its console with that many pages open,
// and is stopped once every scanner's record is written. feed: its records and state also go to
// the bench's broker.
StationRun Station(int n, const std::string& image, int pages = -1, bool feed = false)
{
    // Counts across calls, so that each call names a new journal: journal1.sqlite, journal2.sqlite
    // and so on within one run of the bench.
    static int journals = 0;
    // One emulator process serves the whole station (--count), as a line PC has none at all:
    // what the host does is what the bench measures.
    const std::string summary = g_dir + "/station_summary.json", out = g_dir + "/station_emu";
    // Both files keep their names from call to call. An old station_emu would hand the loop below
    // the ports of the previous emulators, and an old summary would stand in for a missing one.
    std::remove(summary.c_str());
    std::remove(out.c_str());
    const pid_t emus = Spawn({g_bin + "/kelmo_scanner_emu", "--count", std::to_string(n), "--product", "4B454C4D", "--baud", "115200",
                              "--exit-after-finish", "--summary-json", summary},
                             out);
    std::vector<std::string> ports;
    // Waits up to 2000 times 5 ms, about 10 s, for n ports. The list is rebuilt from the whole
    // file on each pass, so no line is counted twice, and only lines that begin with /dev/ are
    // taken.
    for (int k = 0; k < 2000 && static_cast<int>(ports.size()) < n; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream in(out);
        ports.clear();
        for (std::string line; static_cast<int>(ports.size()) < n && std::getline(in, line);)
            if (line.rfind("/dev/", 0) == 0)
                ports.push_back(line);
    }
    std::vector<std::string> args = {g_bin + "/kelmo_flash", "station", "--json", "--no-wait"};
    for (const auto& p : ports)
        args.insert(args.end(), {"-p", p});
    // Port 0 leaves the choice to the system; the real number is read from the station's
    // "console:" line below.
    if (pages >= 0)
        args.insert(args.end(), {"--serve", "127.0.0.1:0"});
    // A journal of its own each run, as a station starting its shift.
    args.insert(args.end(), {"--journal", g_dir + "/journal" + std::to_string(++journals) + ".sqlite"});
    if (feed)
        args.insert(args.end(), {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(g_brokerPort), "--topic", "bench/line/station"});
    args.push_back(image);
    const std::string records = g_dir + "/station.jsonl";
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t station = Spawn(args, records, true);
    std::vector<std::thread> open;
    // With a console the bench itself has to notice the end of the work. It rereads the records
    // every 20 ms, at most 60000 times, which is about 20 minutes.
    if (pages >= 0) {
        int port = 0, ended = 0;
        for (int k = 0; k < 60000 && ended < n; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Starts again from 0 because LinesOf returns the whole file each time; adding to the
            // old count would reach n too early.
            ended = 0;
            for (const std::string& line : LinesOf(records)) {
                // The test for port 0 opens the pages once, although the same line is seen again
                // on later passes. The 26 is the length of the searched text, so atoi starts at
                // the port number.
                if (const auto at = line.find("console: http://127.0.0.1:"); at != std::string::npos && port == 0) {
                    port = std::atoi(line.c_str() + at + 26);
                    for (int p = 0; p < pages; ++p)
                        open.push_back(OpenPage(port));
                }
                // Counts any outcome, failures included, so that a failed scanner does not hold up
                // the stop.
                ended += line.find("\"outcome\":") != std::string::npos;
            }
        }
        kill(station, SIGINT);
    }
    int status = 0;
    rusage usage{};
    wait4(station, &status, 0, &usage);  // its own and its children's time
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Joined only after the station has exited: its end closes the connections and so ends each
    // page's read loop.
    for (std::thread& page : open)
        page.join();
    StationRun run;
    // A share of one core per scanner. With 8 scanners, 0.96 CPU seconds over 12 s of wall time
    // give 0.08, and 0.08 / 8 = 0.01, printed as 1 %.
    run.cpuPerDevice = (Seconds(usage.ru_utime) + Seconds(usage.ru_stime)) / wall / n;
    std::map<std::string, std::string> byPort;
    std::ifstream in(records);
    for (std::string line; std::getline(in, line);) {
        // The 8 is the length of "port":" with its quotes, so the key runs from there to the next
        // quote, such as /dev/pts/3. Lines without a port are skipped, and a later record for the
        // same port replaces an earlier one.
        const auto at = line.find("\"port\":\"");
        if (at != std::string::npos)
            byPort[line.substr(at + 8, line.find('"', at + 8) - at - 8)] = line;
    }
    waitpid(emus, &status, 0);
    std::ifstream s(summary);
    const std::string all((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    // --count 1 writes one object, more an array of them: one object a scanner, in port order.
    std::vector<std::string> each;
    // Cuts the summary at each object's start, which relies on "packets" being its first key. A
    // piece may end with the comma or bracket that follows the object; JsonNumber does not mind.
    // For the last piece the length is oversized and substr stops at the end of the text.
    for (std::size_t at = all.find("{\"packets\""); at != std::string::npos; at = all.find("{\"packets\"", at + 1))
        each.push_back(all.substr(at, all.find("{\"packets\"", at + 1) - at));
    std::vector<double> medians;
    for (int i = 0; i < n && i < static_cast<int>(each.size()); ++i) {
        const std::string& json = each[static_cast<std::size_t>(i)];
        // Pairs the i-th summary with the i-th port the emulator printed. A port without a record
        // yields an empty string here, which reads as 0 seconds and not as a success.
        const std::string& record = byPort[ports[static_cast<std::size_t>(i)]];
        medians.push_back(JsonNumber(json, "turnaround_median_us"));
        run.turnaroundP99Us = std::max(run.turnaroundP99Us, JsonNumber(json, "turnaround_p99_us"));
        // A byte takes ten bits on an 8N1 line: start, eight data, stop. At 115200 baud 11520
        // bytes therefore need 1 s. Both directions are added, as commands and replies take turns.
        const double wire = (JsonNumber(json, "bytes_in") + JsonNumber(json, "bytes_out")) * 10 / 115200;
        if (record.find("\"outcome\":\"success\"") != std::string::npos)
            ++run.succeeded;
        // A scanner that moved no bytes has no wire time and is left out, which also avoids
        // dividing by zero. The slowest fields are set together, so they describe one scanner:
        // 6.12 s over a wire time of 6 s gives 1.02, and a later 1.01 changes nothing.
        if (wire > 0 && JsonNumber(record, "seconds") / wire > run.worstRatio) {
            run.worstRatio = JsonNumber(record, "seconds") / wire;
            run.slowestWire = wire;
            // The record's seconds cover the whole upgrade and active_seconds the emulator's
            // active part; the difference is the time outside the exchanges.
            run.slowestOutside = JsonNumber(record, "seconds") - JsonNumber(json, "active_seconds");
            run.slowestTurnaround = JsonNumber(json, "turnaround_total_s");
            run.slowestLate = JsonNumber(json, "pacing_late_total_s");
        }
        run.maxRssMb = std::max(run.maxRssMb, JsonNumber(record, "max_rss_mb"));
    }
    std::sort(medians.begin(), medians.end());
    run.turnaroundMedianUs = medians.empty() ? 0 : medians[medians.size() / 2];
    if (run.succeeded != n)
        std::cerr << "kelmo_bench: " << n - run.succeeded << " of " << n << " station upgrades failed\n";
    return run;
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it returns the upper
// of the two middle values, without averaging; an empty list gives 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Applies f to each run and takes the median of the results. Two figures taken this way may come
// from different runs, so wall1 / theory1 is a ratio of medians and not the median of the ratios.
template <class F> double MedianOf(const std::vector<UpgradeRun>& runs, F f)
{
    std::vector<double> v;
    for (const auto& r : runs)
        v.push_back(f(r));
    return Median(v);
}

// Runs the upgrades one after another, so they do not compete for the CPU. A failed run is
// reported but stays in the list and counts in the medians.
std::vector<UpgradeRun> Repeat(int n, const std::string& image, const std::vector<std::string>& emuOptions)
{
    std::vector<UpgradeRun> runs;
    for (int i = 0; i < n; ++i) {
        runs.push_back(Upgrade(image, emuOptions));
        if (runs.back().exit != 0)
            std::cerr << "kelmo_bench: an upgrade ended with exit " << runs.back().exit << "\n";
    }
    return runs;
}

// Google Benchmark: the loader over the largest file, and building one write packet.
std::string g_largest;

// Needs g_largest, which main sets before it runs the benchmarks. The processed bytes assume a
// file of exactly kMaxFileSize and become the bytes_per_second counter that Capture reads.
void BM_LoadDataFile(benchmark::State& state)
{
    for (auto _ : state) {
        const LoadStatus status = LoadImageFile(g_largest.c_str(), 512);
        // Keeps the compiler from dropping a result that nothing else uses.
        benchmark::DoNotOptimize(status);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMaxFileSize);
}
BENCHMARK(BM_LoadDataFile)->Unit(benchmark::kMillisecond);

// Times BuildCommand alone, with the block filled once before the loop. The buffer has room to
// spare over the 520 bytes that the report names for this packet.
void BM_BuildWritePacket(benchmark::State& state)
{
    std::uint8_t block[512];
    std::memset(block, 0x5A, sizeof block);
    std::uint8_t packet[540];
    for (auto _ : state) {
        BuildCommand(512, CMD_WRITE_BLOCK, block, packet);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_BuildWritePacket);

// Prints the usual benchmark table and also keeps two figures for main's report and results.json.
// Benchmarks are recognised by part of their name, so renaming one would leave its figure at 0.
class Capture : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.benchmark_name().find("LoadDataFile") != std::string::npos && r.counters.count("bytes_per_second"))
                loaderGbps = r.counters.at("bytes_per_second") / 1e9;
            // The adjusted time is in the benchmark's own unit. BM_BuildWritePacket sets none and
            // gets the default, nanoseconds; giving it another unit would change what packetNs
            // means.
            if (r.benchmark_name().find("BuildWritePacket") != std::string::npos)
                packetNs = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double loaderGbps = 0, packetNs = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    // The first argument is the directory of the programs, and a mode name is looked for only in
    // the second, so a mode cannot be given without the directory.
    if (argc > 1)
        g_bin = argv[1];
    // A writable array, because mkdtemp replaces the X characters in place and returns the same
    // buffer.
    char pattern[] = "/tmp/kelmo_bench_XXXXXX";
    g_dir = mkdtemp(pattern);
    const int repeats = 3;
    // "kelmo_bench BIN console": 8 scanners with and without the console, printed.
    if (argc > 2 && std::string(argv[2]) == "console") {
        const std::string image = MakeImage(64 * 1024);
        // The two stations run one after the other, the plain one first, so neither loads the
        // machine while the other is measured.
        const StationRun plain = Station(8, image), served = Station(8, image, 2);
        std::printf("station8: slowest wall / wire %.4f, CPU per scanner %.2f %%\n", plain.worstRatio, 100 * plain.cpuPerDevice);
        std::printf("station8 with its console and 2 pages open: slowest wall / wire %.4f, CPU per scanner %.2f %%\n",
                    served.worstRatio, 100 * served.cpuPerDevice);
        std::filesystem::remove_all(g_dir);
        return 0;
    }
    // "kelmo_bench BIN plant": 8 and 32 scanners with the journal alone and with the feed too.
    if (argc > 2 && std::string(argv[2]) == "plant") {
        const std::string image = MakeImage(64 * 1024);
        StartBroker();
        for (int n : {8, 32}) {
            const StationRun alone = Station(n, image), fed = Station(n, image, -1, true);
            std::printf("station%d: slowest wall / wire %.4f journal, %.4f journal + feed; CPU per scanner %.2f %% / %.2f %%\n", n,
                        alone.worstRatio, fed.worstRatio, 100 * alone.cpuPerDevice, 100 * fed.cpuPerDevice);
        }
        kill(g_broker, SIGTERM);
        waitpid(g_broker, nullptr, 0);
        std::filesystem::remove_all(g_dir);
        return 0;
    }
    // "kelmo_bench BIN station": the station figures alone, printed, results.json untouched.
    if (argc > 2 && std::string(argv[2]) == "station") {
        const std::string image = MakeImage(64 * 1024);
        for (int n : kStationSizes) {
            const StationRun s = Station(n, image);
            std::printf("station%d: slowest wall / wire %.4f, CPU per scanner %.2f %%, peak memory per scanner %.1f MB, "
                        "host turnaround median %.1f us, p99 %.0f us\n",
                        n, s.worstRatio, 100 * s.cpuPerDevice, s.maxRssMb, s.turnaroundMedianUs, s.turnaroundP99Us);
            std::printf("  slowest: wire %.3f s + outside the exchanges %.3f s + host turnarounds %.3f s + emulator late %.3f s\n",
                        s.slowestWire, s.slowestOutside, s.slowestTurnaround, s.slowestLate);
        }
        const StationRun c = Station(8, image, 2);
        std::printf("station8 with its console and 2 pages open: slowest wall / wire %.4f, CPU per scanner %.2f %%\n",
                    c.worstRatio, 100 * c.cpuPerDevice);
        std::filesystem::remove_all(g_dir);
        return 0;
    }

    std::cout << "line rate: 128 KiB at 115200 baud 8N1, " << repeats << " runs\n";
    const std::string image128k = MakeImage(128 * 1024);
    const auto paced = Repeat(repeats, image128k, {"--baud", "115200"});
    const double wall1 = MedianOf(paced, [](const UpgradeRun& r) { return r.wall; });
    // The time the bytes alone need on the line, from the emulator's counts, so it covers the
    // protocol's overhead as well as the 128 KiB of the image.
    const double theory1 = MedianOf(paced, [](const UpgradeRun& r) { return (r.emu.at("bytes_in") + r.emu.at("bytes_out")) * 10 / 115200; });
    const double cpuFraction = MedianOf(paced, [](const UpgradeRun& r) { return r.cpu / r.wall; });
    // What the host adds, apart from the line: its turnaround per exchange and its CPU per MiB.
    const double lineTurnMedian = MedianOf(paced, [](const UpgradeRun& r) { return r.emu.at("turnaround_median_us"); });
    const double lineTurnP99 = MedianOf(paced, [](const UpgradeRun& r) { return r.emu.at("turnaround_p99_us"); });
    // The MiB are those on the wire in both directions, not the size of the image.
    const double cpuPerMib = MedianOf(paced, [](const UpgradeRun& r) { return r.cpu / ((r.emu.at("bytes_in") + r.emu.at("bytes_out")) / 1048576.0); });

    std::cout << "turnaround: 2 MiB unpaced, " << repeats << " runs\n";
    const std::string image2m = MakeImage(2 * 1024 * 1024);
    // Without --baud the emulator does not pace itself, so the line's time no longer hides the
    // host's own.
    const auto fast = Repeat(repeats, image2m, {});
    const double medianUs = MedianOf(fast, [](const UpgradeRun& r) { return r.emu.at("turnaround_median_us"); });
    const double p99Us = MedianOf(fast, [](const UpgradeRun& r) { return r.emu.at("turnaround_p99_us"); });
    const double wall2 = MedianOf(fast, [](const UpgradeRun& r) { return r.wall; });
    const double exchangesPerS = MedianOf(fast, [](const UpgradeRun& r) { return r.emu.at("exchanges_timed") / r.wall; });

    std::cout << "latency timer: 32 KiB at 115200 baud, with and without a 16 ms timer\n";
    const std::string image32k = MakeImage(32 * 1024);
    // The same image and speed in both sets, so that the latency option is the only difference
    // behind latency16_ratio.
    const double wallPlain = MedianOf(Repeat(repeats, image32k, {"--baud", "115200"}), [](const UpgradeRun& r) { return r.wall; });
    const double wall16 = MedianOf(Repeat(repeats, image32k, {"--baud", "115200", "--latency-ms", "16"}),
                                   [](const UpgradeRun& r) { return r.wall; });

    std::cout << "memory: the largest file (8389120 bytes)\n";
    // Must come before the benchmarks run, since BM_LoadDataFile opens this path.
    g_largest = MakeImage(kMaxFileSize);
    // One run is enough here: only its peak memory is reported, not a time.
    const auto big = Upgrade(g_largest, {"--flash-exp", "23"});
    // Two image buffers and the block table, in MiB, as the reference for the measured peak.
    const double buffersMb = (2.0 * kImageBufferSize + static_cast<double>(sizeof g_byBlocks)) / (1024 * 1024);

    std::cout << "station: 1, 8, 16 and 32 scanners at 115200 baud at once, 64 KiB each\n";
    const std::string image64k = MakeImage(64 * 1024);
    std::map<int, StationRun> stations;
    for (int n : kStationSizes)
        stations[n] = Station(n, image64k);
    std::cout << "console: 8 scanners with the console serving 2 open pages\n";
    const StationRun console8 = Station(8, image64k, 2);
    std::cout << "plant feed: 8 and 32 scanners with their records and state to a local broker\n";
    std::map<int, StationRun> fed;
    // Without a broker the map stays empty, and the loops over it below then add neither rows nor
    // keys.
    if (StartBroker() != 0) {
        for (int n : {8, 32})
            fed[n] = Station(n, image64k, -1, true);
        // Reaped here so that the broker has ended before its directory is removed.
        kill(g_broker, SIGTERM);
        waitpid(g_broker, nullptr, 0);
    }

    // Google Benchmark is shown only the program name, so it does not take the bench's own
    // arguments for its options.
    int bmArgc = 1;
    benchmark::Initialize(&bmArgc, argv);
    Capture capture;
    benchmark::RunSpecifiedBenchmarks(&capture);

    // The targets are printed text for the reader. Nothing compares a figure with them, and the
    // exit code does not depend on them.
    std::printf("\n%-44s %14s %14s %10s\n", "measure", "figure", "reference", "target");
    std::printf("%-44s %12.2f s %12.2f s %10s\n", "1 upgrade 128 KiB @115200: wall / wire time", wall1, theory1, "");
    std::printf("%-44s %14.4f %14s %10s\n", "  line_rate_ratio", wall1 / theory1, "1.0", "<= 1.01");
    std::printf("%-44s %8.1f / %.0f us %14s %10s\n", "  host turnaround per exchange, median / p99", lineTurnMedian, lineTurnP99, "", "");
    std::printf("%-44s %11.3f s %14s %10s\n", "  host CPU per MiB on the wire", cpuPerMib, "", "");
    std::printf("%-44s %11.1f us %14s %10s\n", "2 turnaround median (2 MiB, unpaced)", medianUs, "", "<= 50 us");
    std::printf("%-44s %11.1f us %14s %10s\n", "  turnaround p99", p99Us, "", "");
    std::printf("%-44s %12.0f/s %12.2f s %10s\n", "  exchanges per second; whole upgrade", exchangesPerS, wall2, "");
    std::printf("%-44s %13.2f%% %14s %10s\n", "3 host CPU / wall during run 1", 100 * cpuFraction, "", "<= 2 %");
    std::printf("%-44s %10.2f GB/s %14s %10s\n", "4 LoadDataFile, 8389120 bytes", capture.loaderGbps, "", "");
    std::printf("%-44s %11.1f ns %14s %10s\n", "  BuildCommand, 520-byte write packet", capture.packetNs, "", "");
    std::printf("%-44s %11.1f MB %11.1f MB %10s\n", "5 peak RSS, largest file; the three buffers", big.maxRssMb, buffersMb, "");
    // The reference column holds the run without the timer, so the row shows both sides of the
    // ratio below it.
    std::printf("%-44s %12.2f s %12.2f s %10s\n", "6 32 KiB @115200 with 16 ms latency timer", wall16, wallPlain, "");
    std::printf("%-44s %14.3f %14s %10s\n", "  latency16_ratio", wall16 / wallPlain, "1.0", "");
    std::printf("\n%-10s %22s %26s %26s %28s\n", "station", "slowest wall / wire", "CPU per scanner", "peak memory per scanner",
                "host turnaround median / p99");
    for (int n : kStationSizes) {
        const StationRun& s = stations[n];
        // A ratio limit is shown for 8 and 32 scanners only; the other sizes get an empty field to
        // keep the columns aligned.
        std::printf("%-12s %12.4f %-10s %12.2f %% %-8s %16.1f MB %16.1f / %.0f us\n", (std::to_string(n) + " scanners").c_str(), s.worstRatio,
                    n == 32 ? "(<=1.03)" : n == 8 ? "(<=1.02)" : "", 100 * s.cpuPerDevice, "(<1 %)", s.maxRssMb, s.turnaroundMedianUs,
                    s.turnaroundP99Us);
    }
    // Splits the slowest scanner's time into its parts, to show where a ratio above 1 comes from.
    std::printf("\n%-10s %12s %30s %18s %16s\n", "station", "wire", "start-up and end (outside)", "host turnarounds", "emulator late");
    for (int n : kStationSizes) {
        const StationRun& s = stations[n];
        std::printf("%-12s %8.3f s %26.3f s %16.3f s %14.3f s\n", (std::to_string(n) + " scanners").c_str(), s.slowestWire,
                    s.slowestOutside, s.slowestTurnaround, s.slowestLate);
    }
    std::printf("%-12s %12.4f %-10s %12.2f %% %-8s\n", "8 + console", console8.worstRatio, "(<=1.02)", 100 * console8.cpuPerDevice, "(<1 %)");
    for (const auto& [n, s] : fed)
        std::printf("%-12s %12.4f %-10s %12.2f %% %-8s\n", (std::to_string(n) + " + feed").c_str(), s.worstRatio,
                    n == 32 ? "(<=1.03)" : "(<=1.02)", 100 * s.cpuPerDevice, "(<1 %)");

    // Relative to the working directory, unlike the scratch files. A directory that already exists
    // is fine, and the old results.json is overwritten.
    std::filesystem::create_directories("bench");
    std::ofstream json("bench/results.json");
    // The object is put together by hand: each later item brings its own leading comma, so the
    // loops can add any number of keys before the closing brace.
    json << "{\"line_rate_ratio\":" << wall1 / theory1 << ",\"turnaround_median_us\":" << medianUs
         << ",\"turnaround_p99_us\":" << p99Us << ",\"cpu_fraction\":" << cpuFraction << ",\"loader_gbps\":" << capture.loaderGbps
         << ",\"peak_rss_mb\":" << big.maxRssMb << ",\"latency16_ratio\":" << wall16 / wallPlain << ",\"line_wall_s\":" << wall1
         << ",\"line_wire_s\":" << theory1 << ",\"exchanges_per_s\":" << exchangesPerS << ",\"upgrade_2mib_s\":" << wall2
         << ",\"build_packet_ns\":" << capture.packetNs << ",\"buffers_mb\":" << buffersMb
         << ",\"line_turnaround_median_us\":" << lineTurnMedian << ",\"line_turnaround_p99_us\":" << lineTurnP99
         << ",\"cpu_s_per_mib\":" << cpuPerMib;
    // The size becomes part of the key, as in station8_ratio, so changing kStationSizes changes
    // the keys in the file.
    for (int n : kStationSizes)
        json << ",\"station" << n << "_ratio\":" << stations[n].worstRatio << ",\"station" << n
             << "_cpu_per_device\":" << stations[n].cpuPerDevice << ",\"station" << n << "_rss_mb\":" << stations[n].maxRssMb
             << ",\"station" << n << "_turnaround_median_us\":" << stations[n].turnaroundMedianUs << ",\"station" << n
             << "_turnaround_p99_us\":" << stations[n].turnaroundP99Us << ",\"station" << n << "_outside_s\":" << stations[n].slowestOutside
             << ",\"station" << n << "_turnaround_total_s\":" << stations[n].slowestTurnaround << ",\"station" << n
             << "_late_s\":" << stations[n].slowestLate;
    // Relies on 32 being one of kStationSizes; for a size that was not run, the map would create
    // an entry of zeros.
    json << ",\"station_cpu_per_device\":" << stations[32].cpuPerDevice << ",\"console8_ratio\":" << console8.worstRatio
         << ",\"console8_cpu_per_device\":" << console8.cpuPerDevice;
    for (const auto& [n, s] : fed)
        json << ",\"feed" << n << "_ratio\":" << s.worstRatio << ",\"feed" << n << "_cpu_per_device\":" << s.cpuPerDevice;
    json << "}\n";
    std::filesystem::remove_all(g_dir);
    std::cout << "figures written to bench/results.json\n";
    return 0;
}
