/*
 * Turns a station's current data into the JSON that the console page shows. ConsoleState reads the
 * setup, counts, sockets, runs and notices through a const Station and copies them into an ordered
 * document, so keys come out in the order they are assigned. For each socket it looks up the last
 * run, if there is one, and asks SlotState for a single word that merges the socket's state with
 * that run's phase.
 */
#include "console/ConsoleState.h"

#include "link/DeviceText.h"

#include <cmath>

namespace {

// Both separators are accepted, so a Windows or a POSIX path yields its last part; a path without
// either comes back whole.
std::string FileName(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A state other than "running" passes through unchanged. A running socket is refined by its run's
// phase, and a phase outside the four listed shows as "ready". The dereference relies on "running"
// being reported just for a socket whose last run index is set.
std::string SlotState(const Socket& socket, const std::vector<std::unique_ptr<ScannerRun>>& runs)
{
    std::string state = socket.State(runs);
    if (state != "running")
        return state;
    const std::string& phase = runs[*socket.last]->phase;
    return phase == "identifying" || phase == "writing" || phase == "verifying" || phase == "finishing" ? phase : "ready";
}

nlohmann::ordered_json ConsoleState(const Station& station, const std::string& feedLine, long long feedWaiting)
{
    const StationSetup& setup = station.Setup();
    const StationCounts counts = station.Counts();
    nlohmann::ordered_json state;
    state["job"] = {{"release", setup.release},
                    {"file", FileName(setup.file)},
                    {"sha256", setup.expectSha256},
                    {"station", setup.station},
                    {"job_sha256", setup.jobSha256},
                    {"product", setup.imageProduct}};
    state["operator"] = setup.operatorName;
    // A negative first-pass yield marks that there is none yet and goes out as JSON null, which
    // keeps it distinct from a real yield of 0.
    state["counts"] = {{"attempts", counts.attempts},
                       {"passed", counts.succeeded},
                       {"failed", counts.failed},
                       {"running", counts.running},
                       {"first_pass_yield", counts.firstPassYield < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(counts.firstPassYield)},
                       // A tenth is all a line reads; finer would change the state every moment.
                       {"per_hour", std::round(counts.perHour * 10) / 10},
                       {"since", counts.since},
                       {"shift", counts.shift}};
    nlohmann::ordered_json slots = nlohmann::ordered_json::array();
    const auto& runs = station.Runs();
    for (const Socket& socket : station.Sockets()) {
        // Null for a socket that has had no run; the fields below then fall back to empty text or
        // 0, so a slot has the same keys either way.
        const ScannerRun* run = socket.last ? runs[*socket.last].get() : nullptr;
        nlohmann::ordered_json slot;
        slot["id"] = socket.id;
        slot["label"] = socket.label;
        slot["location"] = socket.location;
        slot["port"] = run ? run->port : std::string();
        slot["serial"] = run ? ShownText(run->serial) : std::string();
        slot["state"] = SlotState(socket, runs);
        slot["phase"] = run ? run->phase : std::string();
        slot["done"] = run ? run->done : 0;
        slot["total"] = run ? run->total : 0;
        slot["outcome"] = run && run->ended ? run->outcome : std::string();
        // A held socket's text takes precedence over the reason of its ended run.
        slot["reason"] = !socket.held.empty() ? socket.held : run && run->ended ? run->reason : std::string();
        slot["attempt"] = run ? run->attempt : 0;
        slot["product"] = run ? ShownText(run->product) : std::string();
        // The socket's index is its distance from the start of the station's array, so the loop
        // must walk that array by reference; a copied socket would give a meaningless index.
        const SocketCounts mine = station.CountsOf(static_cast<std::size_t>(&socket - station.Sockets().data()));
        slot["passed"] = mine.passed;
        slot["failed"] = mine.failed;
        slot["check"] = socket.check;
        slot["finished"] = run && run->ended ? run->finished : std::string();
        slot["release"] = run && run->setup ? run->setup->release : std::string();
        slot["operator"] = run && run->setup ? run->setup->operatorName : std::string();
        slots.push_back(std::move(slot));
    }
    state["slots"] = std::move(slots);
    // Created as an array first, so that a station without notices sends [] and not null.
    state["notices"] = nlohmann::ordered_json::array();
    for (const std::string& notice : station.Notices())
        state["notices"].push_back(notice);
    if (!feedLine.empty())
        state["feed"] = feedLine;
    if (feedWaiting >= 0)
        state["feed_waiting"] = feedWaiting;
    return state;
}
