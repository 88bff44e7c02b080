#pragma once
// One flat JSON object, built field by field.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

class JsonObject {
public:
    JsonObject& Add(std::string_view key, std::string_view value);
    JsonObject& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
    JsonObject& Add(std::string_view key, std::int64_t value);
    JsonObject& Add(std::string_view key, double value);
    JsonObject& AddRaw(std::string_view key, std::string_view json);
    std::string Str() const { return m_body.str() + "}"; }

private:
    void Key(std::string_view key);
    std::ostringstream m_body{"{", std::ios::ate};
    bool m_first = true;
};

std::string JsonString(std::string_view text);
