#pragma once
// What the plant page shows: a tile per station, from the retained status and state each
// station publishes under the root.
#include <nlohmann/json.hpp>

#include <map>
#include <string>

class StationBoard {
public:
    // A station's status or state, by its topic root (the topic without its last level).
    void Status(const std::string& root, const std::string& payload);
    void State(const std::string& root, const std::string& payload);
    // Every station, ordered by its root; counters of the collector beside them.
    nlohmann::ordered_json Json(const nlohmann::ordered_json& collector) const;

private:
    struct Tile {
        nlohmann::json status = nlohmann::json::object(), state = nlohmann::json::object();
        std::string since;  // when its status last changed, as we saw it
    };
    std::map<std::string, Tile> m_tiles;
};
