/*
 * Keeps one tile per station in a map keyed by topic root and turns the map into the JSON of the
 * plant page. Status and State each check the message, get the tile from Take and overwrite their
 * own share of it; the hasStatus and hasState flags record which of the two messages still stands.
 * Clearing one lowers its flag, and DropIfEmpty removes the tile when both are down. Json then
 * merges the two shares, since a station's name and release can come from either.
 */
#include "plant/StationBoard.h"

#include "plant/PlantMessage.h"
#include "station/UtcTime.h"

using plant::CountOf;
using plant::TextOf;

namespace {

// Only a web address may become the tile's link.
std::string WebAddress(const std::string& url)
{
    // rfind with position 0 is a test for the prefix. An address with another scheme, or with
    // none, becomes empty.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        return {};
    // A station's own loopback address leads nowhere from the supervisor's browser.
    for (const char* local : {"://127.", "://localhost", "://[::1]", "://0.0.0.0", "://[::]"})
        if (url.find(local) != std::string::npos)
            return {};
    // Blanks, control characters, quotes, angle brackets and backslashes could end or alter the
    // link where it is put into a page. Bytes from 0x7F up are refused too, so other letters must
    // come percent-encoded.
    for (const unsigned char c : url)
        if (c <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c >= 0x7F)
            return {};
    return url;
}

}  // namespace

// An existing tile is found before the limit is checked, so a full board still takes updates for
// the stations it shows and turns away only new ones. Callers set hasStatus or hasState right
// after, which keeps tiles with neither off the board.
StationBoard::Tile* StationBoard::Take(const std::string& root, std::string& why)
{
    auto it = m_tiles.find(root);
    if (it != m_tiles.end())
        return &it->second;
    if (m_tiles.size() >= kMaxTiles) {
        why = "the page already shows " + std::to_string(kMaxTiles) + " stations";
        return nullptr;
    }
    return &m_tiles[root];
}

void StationBoard::DropIfEmpty(const std::string& root)
{
    if (const auto it = m_tiles.find(root); it != m_tiles.end() && !it->second.hasStatus && !it->second.hasState)
        m_tiles.erase(it);
}

bool StationBoard::Status(const std::string& root, const nlohmann::json& status, std::string& why)
{
    if (!status.is_object()) {
        why = "a status is a JSON object";
        return false;
    }
    Tile* tile = Take(root, why);
    if (!tile)
        return false;
    const std::string word = TextOf(status, "status", 16);
    // Compared before the new word overwrites the old one, as the choice of since below depends on
    // it.
    const bool changed = tile->status != word;
    tile->hasStatus = true;
    tile->status = word;
    tile->station = TextOf(status, "station");
    tile->release = TextOf(status, "release");
    tile->console = WebAddress(TextOf(status, "console", plant::kMaxText));
    // An online station's own valid time wins. Otherwise the clock is read only when the word
    // changes or no time is known, so an offline message that is delivered again keeps the time of
    // the first.
    const std::string since = TextOf(status, "since", 40);
    // An offline word (a Last Will) carries no time of its own: when we heard it is the best.
    if (!since.empty() && IsUtcTime(since) && word == "online")
        tile->since = since;
    else if (changed || tile->since.empty())
        tile->since = UtcNow();
    return true;
}

bool StationBoard::State(const std::string& root, const nlohmann::json& state, std::string& why)
{
    if (!state.is_object()) {
        why = "a state is a JSON object";
        return false;
    }
    Tile* tile = Take(root, why);
    if (!tile)
        return false;
    // Gives null for a missing key; the const operator[] must not be used on a key that is not
    // there.
    const auto member = [&](const char* key) {
        const auto it = state.find(key);
        return it == state.end() ? nlohmann::json() : *it;
    };
    const nlohmann::json counts = member("counts"), job = member("job"), slots = member("slots");
    tile->hasState = true;
    tile->passed = CountOf(counts, "passed");
    tile->failed = CountOf(counts, "failed");
    tile->running = CountOf(counts, "running");
    // Reset first, so that a state without a valid yield shows null and not the figure of the
    // state before.
    tile->firstPassYield = nullptr;
    if (counts.is_object())
        if (const auto y = counts.find("first_pass_yield"); y != counts.end() && y->is_number() && y->get<double>() >= 0 && y->get<double>() <= 1)
            tile->firstPassYield = y->get<double>();
    tile->stateStation = TextOf(job, "station");
    tile->stateRelease = TextOf(job, "release");
    tile->operatorName = TextOf(state, "operator", 64);
    tile->shift = TextOf(counts, "shift", 40);
    tile->feed = TextOf(state, "feed");
    const auto waiting = state.find("feed_waiting");
    // -1 marks a count that was not sent, which Json turns into null; a 0 that was sent stays 0.
    tile->waiting = waiting != state.end() && waiting->is_number_integer() ? CountOf(state, "feed_waiting") : -1;
    tile->failedSockets = nlohmann::ordered_json::array();
    if (slots.is_array())
        for (const auto& slot : slots)
            if (TextOf(slot, "state", 16) == "failed" && tile->failedSockets.size() < kMaxFailedShown)
                tile->failedSockets.push_back(
                    {{"label", TextOf(slot, "label", 64)}, {"outcome", TextOf(slot, "outcome", 32)}, {"reason", TextOf(slot, "reason", 512)}});
    return true;
}

// Name, release and since stay on a tile that still has a state; with the word gone, Json shows
// the station as not online.
void StationBoard::ClearStatus(const std::string& root)
{
    if (const auto it = m_tiles.find(root); it != m_tiles.end()) {
        it->second.hasStatus = false;
        it->second.status.clear();
        it->second.console.clear();
    }
    DropIfEmpty(root);
}

// A count for a station without a tile is dropped, and stored stays at -1 until the next one
// comes.
void StationBoard::Held(const std::string& root, long long records)
{
    // Only a station the board already shows: an acknowledgement makes no tile of its own.
    if (const auto it = m_tiles.find(root); it != m_tiles.end())
        it->second.stored = records;
}

void StationBoard::ClearState(const std::string& root)
{
    if (const auto it = m_tiles.find(root); it != m_tiles.end())
        it->second.hasState = false;
    DropIfEmpty(root);
}

nlohmann::ordered_json StationBoard::Json(const nlohmann::ordered_json& collector) const
{
    nlohmann::ordered_json stations = nlohmann::ordered_json::array();
    for (const auto& [root, tile] : m_tiles) {
        stations.push_back({{"topic", root},
                            {"station", tile.station.empty() ? tile.stateStation : tile.station},
                            // The state's: the retained status of a station that died is its Last Will,
                            // made when it connected, before any changeover.
                            {"release", tile.stateRelease.empty() ? tile.release : tile.stateRelease},
                            {"operator", tile.operatorName},
                            {"shift", tile.shift},
                            {"online", tile.status == "online"},
                            {"since", tile.since},
                            {"passed", tile.passed},
                            {"failed", tile.failed},
                            {"running", tile.running},
                            {"first_pass_yield", tile.firstPassYield},
                            {"failed_sockets", tile.failedSockets},
                            {"feed", tile.feed},
                            {"waiting", tile.waiting < 0 ? nlohmann::json() : nlohmann::json(tile.waiting)},
                            {"stored", tile.stored < 0 ? nlohmann::json() : nlohmann::json(tile.stored)},
                            {"console", tile.console}});
    }
    return {{"stations", stations}, {"collector", collector}};
}
