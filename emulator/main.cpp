// kelmo_scanner_emu: a scanner on a pseudo-terminal, for tests, demos and firmware work.
#include "emulator/PtyServer.h"
#include "emulator/Summary.h"
#include "res/Version.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

namespace {

// A signal handler gets no argument of ours, so the server to stop is reached through this global.
// It is null except while main is setting up or running Serve.
emu::PtyServer* g_server = nullptr;

void OnSignal(int)
{
    if (g_server)
        g_server->Stop();
}

// Copies into the flash in place and never resizes it: a shorter file leaves the remaining bytes
// as they were, and a longer one is cut at the flash's size.
bool LoadFlash(const std::string& path, std::vector<std::uint8_t>& flash)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return true;  // no file yet: the flash starts erased
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::copy_n(bytes.begin(), std::min(bytes.size(), flash.size()), flash.begin());
    return true;
}

// Writes a temporary file beside the target and renames it over the old one, so a write that fails
// halfway leaves the previous flash file intact.
bool SaveFlash(const std::string& path, const std::vector<std::uint8_t>& flash)
{
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        if (!out)
            return false;
    }
    // The block above has closed the stream by now, so its buffered bytes are handed over before
    // the file takes its final name.
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

std::vector<emu::PtyServer*> g_servers;

// Waking the first server is enough: ServeMany polls only that one's wake pipe and then stops them
// all.
void OnSignalMany(int)
{
    if (!g_servers.empty())
        g_servers.front()->Stop();
}

// --count N: every scanner served by this one thread; its summary under its path.
int ServeCount(const emu::DeviceConfig& config, std::vector<emu::FaultPlan>& plans, const emu::LineTiming& timing, bool exitAfterFinish,
               bool strict, const std::string& summaryJson)
{
    // A server holds a reference to its model, so models live on the heap, where growth of the
    // vector does not move them. They are declared before the servers so that they are destroyed
    // after them.
    std::vector<std::unique_ptr<emu::DeviceModel>> models;
    std::vector<std::unique_ptr<emu::PtyServer>> servers;
    for (emu::FaultPlan& plan : plans) {
        models.push_back(std::make_unique<emu::DeviceModel>(config, plan));
        servers.push_back(std::make_unique<emu::PtyServer>(*models.back(), timing));
        std::string error;
        if (!servers.back()->Open(error)) {
            std::cerr << "kelmo_scanner_emu: " << error << "\n";
            return 1;
        }
        g_servers.push_back(servers.back().get());
    }
    // Installed only after the list is complete, so a signal cannot meet it while it is still
    // growing.
    std::signal(SIGINT, OnSignalMany);
    std::signal(SIGTERM, OnSignalMany);
    std::signal(SIGPIPE, SIG_IGN);
    // Paths come out only once every terminal is open: a caller reads exactly N lines, or none if
    // one failed.
    for (const auto& server : servers)
        std::cout << server->SlavePath() << "\n";
    // Serving blocks next, and a caller reading through a pipe needs the paths now to connect.
    std::cout.flush();
    emu::ServeMany(g_servers, exitAfterFinish, strict);
    std::string json = "[";
    bool violation = false;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const emu::LineFigures line = emu::FiguresOf(*servers[i]);
        std::cout << "scanner " << i + 1 << " on " << servers[i]->SlavePath() << ":\n" << emu::SummaryText(*models[i], line);
        // The comma goes before each object but the first, giving [a,b,c] once the closing bracket
        // is added at the write.
        json += (i ? "," : "") + emu::SummaryJson(*models[i], line);
        // With strict, a violation ends that scanner alone while the others go on, so one among
        // many is enough to make the exit code 3.
        violation |= servers[i]->EndedAs() == emu::ServeEnd::Violation;
    }
    if (!summaryJson.empty())
        std::ofstream(summaryJson) << json << "]\n";
    std::cout.flush();
    g_servers.clear();
    return violation ? 3 : 0;
}

}  // namespace

// Parses the options, builds one fault plan per scanner, then serves either many through
// ServeCount or a single one here, which alone can use a flash file or an existing terminal. Exit
// codes after parsing: 1 when setup or polling fails, 3 for a violation under strict, otherwise 0.
int main(int argc, char** argv)
{
    CLI::App app{"A vehicle-diagnostic scanner on a pseudo-terminal. Prints the terminal's path on the first\n"
                 "line of stdout, answers the upgrade protocol there until killed, and prints a summary."};
    app.footer("Examples:\n"
               "  kelmo_scanner_emu --product 0A0B0C0D --flash-file flash.bin\n"
               "  kelmo_scanner_emu --baud 115200 --write-ms 2 --exit-after-finish\n"
               "  kelmo_scanner_emu --fault refuse:block=3,count=2 --fault checksum:p=0.01 --seed 7\n\n"
               "Faults (--fault, repeatable):\n" +
               emu::FaultSyntaxHelp());

    app.set_version_flag("--version", std::string("kelmo_scanner_emu ") + kKelmoVersion);
    std::string product = "FFFFFFFF";
    emu::DeviceConfig config;
    emu::LineTiming timing;
    bool noQuery = false, strict = false, exitAfterFinish = false;
    std::string flashFile, summaryJson;
    std::vector<std::string> faults;
    std::uint64_t seed = 1;

    app.add_option("--product", product, "product id the scanner reports, 8 hex digits as on the wire")
        ->check([](const std::string& v) {
            return v.size() == 8 && v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                       ? std::string()
                       : std::string("--product takes 8 hex digits");
        });
    app.add_option("--flash-exp", config.flashExponent, "flash size as a power of two (2^E bytes)")
        ->check(CLI::Range(0, 255));
    app.add_flag("--long-query", config.longQuery, "answer the query with the 1024-byte form (exponent at byte 15)");
    app.add_flag("--no-query", noQuery, "answer only the fallback product check");
    app.add_flag("--exact-flash", config.exactFlash,
                 "flash of exactly 2^E bytes: blocks past it are refused (default: 64 KiB more, as the host allows)");
    app.add_option("--baud", timing.baud, "pace both directions as an 8N1 line at N baud (0: unpaced)");
    app.add_option("--write-ms", timing.writeMs, "time to program one block, in ms");
    app.add_option("--latency-ms", timing.latencyMs, "hold replies shorter than 62 bytes this long, like a USB bridge's latency timer");
    app.add_option("--flash-file", flashFile, "load the flash from F at start (if present) and save it there at exit");
    app.add_option("--fault", faults, "inject a fault (see below); repeatable");
    app.add_option("--seed", seed, "seed for probabilistic faults, so a run replays");
    app.add_flag("--strict", strict, "stop at the first malformed packet");
    app.add_flag("--exit-after-finish", exitAfterFinish, "stop after the finish command");
    app.add_option("--summary-json", summaryJson, "also write the summary as JSON to this file");
    std::string tty;
    app.add_option("--tty", tty, "serve this existing terminal (a USB gadget's /dev/ttyGS0) instead of a new pseudo-terminal");
    int count = 1;
    app.add_option("--count", count,
                   "serve N scanners from this one process and thread, each on a pseudo-terminal of its own with its own\n"
                   "flash, faults and summary: N paths, one a line. --fault K@RULE gives scanner K (1..N) alone a fault")
        ->check(CLI::Range(1, 256));
    // This macro returns from main by itself on a bad option and also after printing help or the
    // version.
    CLI11_PARSE(app, argc, argv);
    if (count > 1 && (!tty.empty() || !flashFile.empty())) {
        std::cerr << "kelmo_scanner_emu: --count serves pseudo-terminals of its own, each flash in memory: not with --tty or --flash-file\n";
        return 1;
    }

    config.productId = static_cast<std::uint32_t>(std::stoul(product, nullptr, 16));
    config.answerQuery = !noQuery;
    // Each scanner its own plan: the rules for all, and those given to it alone (K@RULE).
    std::vector<emu::FaultPlan> plans;
    // Seeds count up from the given one, so probabilistic faults need not strike all scanners
    // alike: seed 7 with three scanners gives 7, 8 and 9.
    for (int k = 1; k <= count; ++k)
        plans.emplace_back(seed + static_cast<std::uint64_t>(k - 1));
    for (const std::string& text : faults) {
        std::string ruleText = text;
        int only = 0;
        // True only if everything before the first @ is digits: 2@refuse:block=3 gives scanner 2
        // the rule refuse:block=3. Any other text goes to the rule parser whole.
        if (const std::size_t at = text.find('@'); at != std::string::npos && at > 0 && text.find_first_not_of("0123456789") == at) {
            only = std::stoi(text.substr(0, at));
            ruleText = text.substr(at + 1);
            // Refusing 0 here also keeps it free to mean every scanner in the loop below.
            if (only < 1 || only > count) {
                std::cerr << "kelmo_scanner_emu: " << text << ": there is no scanner " << only << " (--count " << count << ")\n";
                return 1;
            }
        }
        emu::FaultRule rule{};
        std::string error;
        if (!emu::ParseFaultRule(ruleText, rule, error)) {
            std::cerr << "kelmo_scanner_emu: " << error << "\n";
            return 1;
        }
        // Scanners count from 1 and plans from 0. Rules are added in command-line order.
        for (int k = 1; k <= count; ++k)
            if (only == 0 || only == k)
                plans[static_cast<std::size_t>(k - 1)].Add(rule);
    }
    if (count > 1)
        return ServeCount(config, plans, timing, exitAfterFinish, strict, summaryJson);
    emu::FaultPlan& plan = plans.front();

    emu::DeviceModel model(config, plan);
    // Must come after the model exists, as it fills the model's own flash, and before serving, so
    // the host meets the saved contents.
    if (!flashFile.empty())
        LoadFlash(flashFile, model.Flash());
    emu::PtyServer server(model, timing);
    std::string error;
    if (!(tty.empty() ? server.Open(error) : server.OpenExisting(tty, error))) {
        std::cerr << "kelmo_scanner_emu: " << error << "\n";
        return 1;
    }
    // Set before the handlers are installed, so an early signal already finds the server. Its wake
    // pipe keeps the byte, and Serve then stops at its first poll.
    g_server = &server;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // If the reader of stdout goes away, printing fails quietly instead of killing the process
    // before its flash is saved.
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << server.SlavePath() << std::endl;

    const emu::ServeEnd end = server.Serve(exitAfterFinish, strict);
    // The handlers stay installed but now do nothing, so a second interrupt does not cut off the
    // saving and the summary.
    g_server = nullptr;
    // Runs however serving ended, including after a violation or a hang-up. A failed save is
    // reported but does not change the exit code.
    if (!flashFile.empty() && !SaveFlash(flashFile, model.Flash()))
        std::cerr << "kelmo_scanner_emu: cannot save the flash to " << flashFile << "\n";

    const emu::LineFigures line = emu::FiguresOf(server);
    std::cout << emu::SummaryText(model, line);
    // This end comes only from a response that asks for a hang-up, so it is an expected result and
    // exits with 0.
    if (end == emu::ServeEnd::HungUp)
        std::cout << "  line hung up as planned\n";
    if (!summaryJson.empty())
        std::ofstream(summaryJson) << emu::SummaryJson(model, line) << "\n";
    std::cout.flush();
    if (end == emu::ServeEnd::Violation) {
        std::cerr << "kelmo_scanner_emu: malformed packet from the host (--strict)\n";
        return 3;
    }
    return end == emu::ServeEnd::Error ? 1 : 0;
}
