#pragma once
// The one JSON object a command ends its output with, built field by field in order.
#include "station/JsonText.h"

#include <cstdint>
#include <string>
#include <string_view>

class JsonObject {
public:
    JsonObject& Add(std::string_view key, const std::string& value) { return Set(key, value); }
    JsonObject& Add(std::string_view key, const char* value) { return Set(key, std::string(value)); }
    JsonObject& Add(std::string_view key, std::int64_t value) { return Set(key, value); }
    JsonObject& Add(std::string_view key, double value);  // to the millisecond
    JsonObject& AddObject(std::string_view key, nlohmann::ordered_json value) { return Set(key, std::move(value)); }
    std::string Str() const { return JsonLine(m_json); }

private:
    JsonObject& Set(std::string_view key, nlohmann::ordered_json value)
    {
        m_json[std::string(key)] = std::move(value);
        return *this;
    }
    nlohmann::ordered_json m_json = nlohmann::ordered_json::object();
};
