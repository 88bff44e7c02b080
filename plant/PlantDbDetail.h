#pragma once
// What the plant database's source files share: libpq through its loader, results that free
// themselves, and the text a member becomes as a statement's parameter.
#include "plant/Libpq.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace plantdb {

// Every call but Connect's first is behind a connection, made once the library was loaded.
inline const Libpq& Pq() { return *LoadLibpq(); }

struct ClearResult {
    void operator()(PGresult* r) const { Pq().clear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// A member as the text PostgreSQL casts, or null (nullopt) when absent or of the wrong kind.
inline std::optional<std::string> Param(const nlohmann::json& r, const char* key, bool number = false)
{
    const auto it = r.find(key);
    if (it == r.end() || it->is_null())
        return std::nullopt;
    if (it->is_string() && !number)
        return it->get<std::string>();
    if ((it->is_number() || it->is_boolean()) && number)
        return it->dump();
    return std::nullopt;
}

inline std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace plantdb
