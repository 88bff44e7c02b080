/*
 * Checks what arrives from the broker before it is used. ParseMessage bounds size and depth, then
 * parses; CheckItem gives a reason when the parsed value cannot be stored; Attributable tells
 * whether an item names enough to be filed as refused. TextOf and CountOf read single members
 * leniently, with an empty text or 0 in place of a reason.
 */
#include "plant/PlantMessage.h"

#include "station/UtcTime.h"

#include <vector>

namespace plant {

namespace {

// The deepest nesting of a JSON text, counted before it is parsed: a deep one is refused before
// any recursion (parsing, copying, destroying, printing) meets it.
bool WithinDepth(std::string_view text)
{
    // Brackets inside strings do not count, hence the tracking of quotes and escapes. With a limit
    // of 64, the 65th open level ends the scan. Surplus closing brackets can take depth below
    // zero; the parser then refuses the text.
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

bool ParseMessage(std::string_view payload, nlohmann::json& out, std::string& why)
{
    if (payload.size() > kMaxMessageBytes) {
        why = "larger than " + std::to_string(kMaxMessageBytes / 1024) + " KiB";
        return false;
    }
    if (!WithinDepth(payload)) {
        why = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    }
    // The last argument turns exceptions off: bad text yields a discarded value instead.
    out = nlohmann::json::parse(payload, nullptr, false);
    if (out.is_discarded()) {
        why = "not JSON";
        return false;
    }
    return true;
}

std::string TextOf(const nlohmann::json& j, const char* key, std::size_t cap)
{
    if (!j.is_object())
        return {};
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return {};
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() <= cap)
        return text;
    // Cut on a character boundary, so what is shown stays UTF-8.
    std::size_t end = cap;
    // The text is longer than cap, so text[end] exists. Bytes of the form 10xxxxxx continue a
    // character: with cap 4 and the five bytes of "abcé", byte 4 is one, end drops to 3 and "abc…"
    // results.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "…";
}

long long CountOf(const nlohmann::json& j, const char* key)
{
    if (!j.is_object())
        return 0;
    const auto it = j.find(key);
    if (it == j.end())
        return 0;
    // Unsigned comes first because is_number_integer holds for it too, and a huge value would turn
    // negative as int64. A parsed 5 is unsigned and gives 5; -3 is signed and gives 0.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() > 1'000'000'000'000ull ? 0 : static_cast<long long>(it->get<std::uint64_t>());
    if (it->is_number_integer())
        return it->get<std::int64_t>() < 0 ? 0 : std::min<long long>(it->get<std::int64_t>(), 1'000'000'000'000ll);
    return 0;
}

bool CheckRecord(const nlohmann::json& record, std::string& why) { return CheckItem(record, false, why); }

bool CheckItem(const nlohmann::json& item, bool event, std::string& why)
{
    if (!item.is_object()) {
        why = "not a JSON object";
        return false;
    }
    const char* idKey = event ? "event_id" : "record_id";
    const auto id = item.find(idKey);
    if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        id->get_ref<const std::string&>().size() > 64) {
        why = std::string("no ") + idKey;
        return false;
    }
    const std::vector<const char*> times = event ? std::vector<const char*>{"time"} : std::vector<const char*>{"started", "ended"};
    for (const char* key : times) {
        // An absent, empty or non-string time passes this test.
        const auto t = item.find(key);
        if (t != item.end() && t->is_string() && !t->get_ref<const std::string&>().empty() && !IsUtcTime(t->get_ref<const std::string&>())) {
            why = std::string("\"") + key + "\" is not a UTC time";
            return false;
        }
    }
    for (const auto& [key, value] : item.items()) {
        if (!value.is_string())
            continue;
        const auto& text = value.get_ref<const std::string&>();
        const std::size_t cap = key == (event ? "detail" : "reason") ? kMaxReason : kMaxText;
        if (text.size() > cap) {
            why = "\"" + key.substr(0, 64) + "\" is longer than " + std::to_string(cap) + " bytes";
            return false;
        }
        // PostgreSQL text cannot hold a NUL, and a parameter passed as a C string would end there.
        if (text.find('\0') != std::string::npos) {
            why = "\"" + key.substr(0, 64) + "\" holds a NUL character";
            return false;
        }
    }
    return true;
}

bool Attributable(const nlohmann::json& item, bool event)
{
    // On a non-object find gives end(), so the lookups may come before the is_object test. A seq
    // too large for a signed 64-bit number turns negative and fails the test for > 0.
    const auto seq = item.find("seq");
    const auto id = item.find(event ? "event_id" : "record_id");
    return item.is_object() && seq != item.end() && seq->is_number_integer() && seq->get<long long>() > 0 && id != item.end() &&
           id->is_string() && !id->get_ref<const std::string&>().empty() && id->get_ref<const std::string&>().size() <= 64 &&
           !TextOf(item, "station_id").empty();
}

}  // namespace plant
