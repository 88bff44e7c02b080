#include "plant/StationBoard.h"
#include "station/UtcTime.h"

#include <ctime>

namespace {

std::string Text(const nlohmann::json& j, const char* key)
{
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

void StationBoard::Status(const std::string& root, const std::string& payload)
{
    auto status = nlohmann::json::parse(payload, nullptr, false);
    if (!status.is_object())
        return;
    Tile& tile = m_tiles[root];
    const bool changed = Text(tile.status, "status") != Text(status, "status");
    tile.status = std::move(status);
    // An offline word (a Last Will) carries no time of its own: when we heard it is the best.
    if (!Text(tile.status, "since").empty() && Text(tile.status, "status") == "online")
        tile.since = Text(tile.status, "since");
    else if (changed || tile.since.empty())
        tile.since = UtcNow();
}

void StationBoard::State(const std::string& root, const std::string& payload)
{
    auto state = nlohmann::json::parse(payload, nullptr, false);
    if (state.is_object())
        m_tiles[root].state = std::move(state);
}

nlohmann::ordered_json StationBoard::Json(const nlohmann::ordered_json& collector) const
{
    nlohmann::ordered_json stations = nlohmann::ordered_json::array();
    for (const auto& [root, tile] : m_tiles) {
        const nlohmann::json counts = tile.state.value("counts", nlohmann::json::object());
        const nlohmann::json job = tile.state.value("job", nlohmann::json::object());
        nlohmann::ordered_json failed = nlohmann::ordered_json::array();
        for (const auto& slot : tile.state.value("slots", nlohmann::json::array()))
            if (slot.is_object() && Text(slot, "state") == "failed")
                failed.push_back({{"label", Text(slot, "label")}, {"outcome", Text(slot, "outcome")}, {"reason", Text(slot, "reason")}});
        std::string name = Text(tile.status, "station");
        if (name.empty())
            name = Text(job, "station");
        std::string release = Text(tile.status, "release");
        if (release.empty())
            release = Text(job, "release");
        stations.push_back({{"topic", root},
                            {"station", name},
                            {"release", release},
                            {"online", Text(tile.status, "status") == "online"},
                            {"since", tile.since},
                            {"passed", counts.value("passed", 0)},
                            {"failed", counts.value("failed", 0)},
                            {"running", counts.value("running", 0)},
                            {"first_pass_yield", counts.contains("first_pass_yield") ? counts["first_pass_yield"] : nlohmann::json()},
                            {"failed_sockets", failed},
                            {"feed", Text(tile.state, "feed")},
                            {"console", Text(tile.status, "console")}});
    }
    return {{"stations", stations}, {"collector", collector}};
}
