#pragma once
// JSON as every output of ours writes it: one line, in the order the fields were set, and bytes
// that are no UTF-8 (a device's serial number, say) replaced rather than thrown on.
#include <nlohmann/json.hpp>

#include <string>

inline std::string JsonLine(const nlohmann::ordered_json& j)
{
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
