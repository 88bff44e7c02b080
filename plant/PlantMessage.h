#pragma once
// Every message on the plant's broker is outside input: anyone on the plant network can publish.
// These checks run before anything of it is used, so that no message, however made, can end or
// trap the collector.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace plant {

constexpr std::size_t kMaxMessageBytes = 64 * 1024;
constexpr int kMaxDepth = 64;
// Text that reaches an index (PostgreSQL's btree takes about 2.7 kB an entry) or a tile.
constexpr std::size_t kMaxText = 256;
constexpr std::size_t kMaxReason = 4096;
constexpr std::size_t kMaxTopic = 256;

// JSON within the size and depth limits, as UTF-8; false with the reason.
bool ParseMessage(std::string_view payload, nlohmann::json& out, std::string& why);

// What a record must hold to be stored: an object with a record_id, times in UTC that exist on
// the calendar, text fields within their caps and free of NUL; false with the reason.
bool CheckRecord(const nlohmann::json& record, std::string& why);
// The same for a record or, with event set, an audit event (event_id, time; detail may be long).
bool CheckItem(const nlohmann::json& item, bool event, std::string& why);
// Whether an item names its station, its seq and its id well enough to be kept as refused: a
// seq the plant holds, if only as refused, no longer holds back the station's acknowledgement.
bool Attributable(const nlohmann::json& item, bool event);

// A member read with its type checked: the default when absent or of another kind.
std::string TextOf(const nlohmann::json& j, const char* key, std::size_t cap = kMaxText);
long long CountOf(const nlohmann::json& j, const char* key);

}  // namespace plant
