#pragma once
// What the plant page shows: a tile per station, from the retained status and state each
// station publishes under the root. Whatever arrives is outside input: only checked members are
// kept, every text is capped, and the tiles are bounded in number.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>

class StationBoard {
public:
    static constexpr std::size_t kMaxTiles = 1000;
    static constexpr std::size_t kMaxFailedShown = 64;

    // A station's status or state, by its topic root (the topic without its last level), parsed
    // already. False with the reason when it is not one.
    bool Status(const std::string& root, const nlohmann::json& status, std::string& why);
    bool State(const std::string& root, const nlohmann::json& state, std::string& why);
    // A retained message cleared; a tile with neither left is dropped.
    void ClearStatus(const std::string& root);
    void ClearState(const std::string& root);
    // What the database holds of the station without a gap, as the collector acknowledged it.
    void Held(const std::string& root, long long records);
    // Every station, ordered by its root; counters of the collector beside them.
    nlohmann::ordered_json Json(const nlohmann::ordered_json& collector) const;
    std::size_t Size() const { return m_tiles.size(); }

private:
    struct Tile {
        bool hasStatus = false, hasState = false;
        std::string status, station, release, console, statusSince;  // from the status
        std::string stateStation, stateRelease, feed, operatorName, shift;  // from the state
        long long passed = 0, failed = 0, running = 0;
        long long waiting = -1, stored = -1;  // -1: not known
        nlohmann::json firstPassYield;  // a number in [0, 1], or null
        nlohmann::ordered_json failedSockets = nlohmann::ordered_json::array();
        std::string since;  // when its status last changed, as we saw it
    };
    Tile* Take(const std::string& root, std::string& why);
    void DropIfEmpty(const std::string& root);
    std::map<std::string, Tile> m_tiles;
};
