/*
 * Turns the text of a release index into a ReleaseIndex, or refuses it with a reason that names
 * the entry at fault. ParseIndex walks the JSON from the top, format, version and expiry first,
 * then products, channels and releases, and hands each release to ReadRelease, which leans on the
 * small character checks above it. Each channel's list is sorted with CompareVersions before the
 * walk goes on. The result is filled in place, so after a false return it may hold part of an
 * index and must not be used.
 */
#include "update/ReleaseIndex.h"

#include "image/ImageBuffers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace {

using nlohmann::json;

// Letters count only in the one case asked for, so a value has a single spelling and can be
// compared as plain text, as the updater does with SHA-256 sums.
bool IsHex(const std::string& s, std::size_t n, bool upper)
{
    return s.size() == n && std::all_of(s.begin(), s.end(), [upper](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
           });
}

bool IsDate(const std::string& s)
{
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return false;
    // Positions 4 and 7 are the dashes tested above. The fixed width is what lets ParseIndex order
    // dates by comparing their text.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

bool IsLanguage(const std::string& s)
{
    // en, de, pt_BR, zh_CN
    if (s.size() != 2 && s.size() != 5)
        return false;
    if (!std::islower(static_cast<unsigned char>(s[0])) || !std::islower(static_cast<unsigned char>(s[1])))
        return false;
    return s.size() == 2 || (s[2] == '_' && std::isupper(static_cast<unsigned char>(s[3])) && std::isupper(static_cast<unsigned char>(s[4])));
}

bool PlainText(const std::string& s, std::size_t max, bool lines)
{
    if (s.size() > max)
        return false;
    return std::none_of(s.begin(), s.end(), [lines](char c) {
        // Where char is signed, a byte of a UTF-8 sequence is negative; without the cast it would
        // fall below 0x20 and be refused as a control byte.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && !(lines && (c == '\n' || c == '\t'))) || u == 0x7F;
    });
}

// Fills r field by field and stops at the first fault. The returns use the comma operator: the
// reason is assigned to error, then false is returned. The reason is only the tail of a sentence;
// ParseIndex puts the product, channel and release number in front of it.
bool ReadRelease(const json& item, Release& r, std::string& error)
{
    if (!item.is_object())
        return error = "is not an object", false;
    // Keys are checked before values are read, so a misspelt "note" is reported by name and not as
    // missing "notes".
    static const char* const kKeys[] = {"version", "kind", "file", "size", "sha256", "date", "notes"};
    for (const auto& entry : item.items()) {
        const std::string key = entry.key();
        if (std::find_if(std::begin(kKeys), std::end(kKeys), [&key](const char* k) { return key == k; }) == std::end(kKeys))
            return error = "has an unknown key \"" + key + "\"", false;
    }
    // Reads one required text, which must be a string, not empty, at most max bytes long and free
    // of control characters, line breaks included.
    const auto text = [&](const char* key, std::string& out, std::size_t max) {
        if (!item.contains(key) || !item[key].is_string())
            return error = std::string("has no \"") + key + "\" text", false;
        out = item[key].get<std::string>();
        if (out.empty() || !PlainText(out, max, false))
            return error = std::string("has an unusable \"") + key + "\"", false;
        return true;
    };
    if (!text("version", r.version, 32) || !text("kind", r.kind, 16) || !text("file", r.file, 200) || !text("sha256", r.sha256, 64) ||
        !text("date", r.date, 10))
        return false;
    if (r.kind != "sof" && r.kind != "dtc")
        return error = "has kind \"" + r.kind + "\" (sof or dtc)", false;
    {
        std::string lower = r.file;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The ending is matched in lower case, so "A.KRN" with kind "dtc" is refused. A name with
        // another ending passes with either kind.
        const auto ends = [&](const char* ext) { return lower.size() > 4 && lower.compare(lower.size() - 4, 4, ext) == 0; };
        if ((ends(".krn") && r.kind != "sof") || (ends(".dtc") && r.kind != "dtc"))
            return error = "names file \"" + r.file + "\" of another kind than its kind \"" + r.kind + "\"", false;
    }
    if (const std::string why = FileNameProblem(r.file); !why.empty())
        return error = "names file \"" + r.file + "\", which " + why, false;
    if (!IsHex(r.sha256, 64, false))
        return error = "has a sha256 that is not 64 lower-case hex digits", false;
    if (!IsDate(r.date))
        return error = "has a date that is not YYYY-MM-DD", false;
    if (!item.contains("size") || !item["size"].is_number_unsigned())
        return error = "has no \"size\" in bytes", false;
    // A number above the signed 64-bit range turns negative in this conversion and is caught by
    // the lower bound of the next check.
    r.size = item["size"].get<std::int64_t>();
    if (r.size <= 0 || r.size > kMaxFileSize)
        return error = "has size " + std::to_string(r.size) + ", outside 1.." + std::to_string(kMaxFileSize), false;
    if (!item.contains("notes") || !item["notes"].is_object())
        return error = "has no \"notes\" object", false;
    for (const auto& [lang, note] : item["notes"].items()) {
        if (!IsLanguage(lang) || !note.is_string() || !PlainText(note.get<std::string>(), 4000, true))
            return error = "has unusable notes \"" + lang + "\"", false;
        r.notes[lang] = note.get<std::string>();
    }
    // Release::Notes ends in notes.at("en"), which would throw without this entry.
    if (!r.notes.count("en"))
        return error = "has no English notes (\"en\")", false;
    return true;
}

}  // namespace

const std::string& Release::Notes(const std::string& lang) const
{
    if (auto it = notes.find(lang); it != notes.end())
        return it->second;
    // For pt_BR this looks up pt. A two-letter code is the very key that just failed, so the
    // length test passes it on to English.
    if (auto it = notes.find(lang.substr(0, 2)); lang.size() > 2 && it != notes.end())
        return it->second;
    return notes.at("en");
}

// A reason is worded to follow "names file ..., which" in ReadRelease. CachedRelease runs the same
// test before it joins a name to the cache path.
std::string FileNameProblem(const std::string& name)
{
    if (name.empty())
        return "is empty";
    // Two dots are refused wherever they stand, so "a..b.krn" fails as well.
    if (name == "." || name == ".." || name.find("..") != std::string::npos)
        return "leaves the index's folder (..)";
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return "is a path, not a plain name";
    if (name.find(':') != std::string::npos)
        return "carries a drive letter or a URL";
    if (name[0] == '.' || name[0] == '-')
        return "begins with a dot or a dash";
    if (!PlainText(name, 200, false) || name.find_first_of("?#%*\"<>|") != std::string::npos)
        return "carries a character a file name must not";
    return {};
}

int CompareVersions(const std::string& a, const std::string& b)
{
    // i and j mark where the next part begins in each text, ei and ej where it ends. A side that
    // has run out counts as "0", so 2.1 equals 2.1.0 and is below 2.1.1.
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        const std::size_t ei = std::min(a.find('.', i), a.size()), ej = std::min(b.find('.', j), b.size());
        const std::string pa = i < a.size() ? a.substr(i, ei - i) : "0", pb = j < b.size() ? b.substr(j, ej - j) : "0";
        // At most nine digits are read as a number: 999999999 still fits a 32-bit long, so
        // std::stol cannot overflow. If either part is longer or holds a letter, both are compared
        // as text.
        const bool na = !pa.empty() && pa.size() < 10 && std::all_of(pa.begin(), pa.end(), ::isdigit);
        const bool nb = !pb.empty() && pb.size() < 10 && std::all_of(pb.begin(), pb.end(), ::isdigit);
        int c = 0;
        if (na && nb)
            c = std::stol(pa) < std::stol(pb) ? -1 : std::stol(pa) > std::stol(pb) ? 1 : 0;
        else
            c = pa < pb ? -1 : pa > pb ? 1 : 0;
        if (c != 0)
            return c;
        i = ei + 1;
        j = ej + 1;
    }
    return 0;
}

bool ParseUtc(const std::string& text, std::time_t& when)
{
    int y, mo, d, h, mi, s;
    char z = 0;
    // The form is exactly 20 characters long; sscanf by itself would accept more text after the Z.
    if (text.size() != 20 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 || z != 'Z')
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970)
        return false;
    // Days from the civil date, so that no time zone of this machine takes part.
    const int yy = y - (mo <= 2);
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last. For 1970-01-01, yy is 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
    // 146097 + 135080 - 719468 gives day 0.
    const int era = yy / 400;
    const int yoe = yy - era * 400;
    const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
    when = static_cast<std::time_t>(days * 86400 + h * 3600 + mi * 60 + s);
    return true;
}

// Upper-cases before testing, so a lower-case id given to ReleasesFor still finds its product.
std::string NormalProduct(const std::string& id)
{
    std::string up = id;
    for (char& c : up)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return IsHex(up, 8, true) ? up : std::string();
}

bool ParseIndex(const std::string& text, ReleaseIndex& index, std::string& error)
{
    // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return error = "the index is not a JSON object", false;
    // Tested first, so an index of another format is refused as such before its other keys are
    // judged.
    if (!doc.contains("format") || !doc["format"].is_number_integer() || doc["format"].get<int>() != kIndexFormat)
        return error = "the index is not of format " + std::to_string(kIndexFormat) + ", the one this program reads", false;
    if (!doc.contains("version") || !doc["version"].is_number_unsigned())
        return error = "the index has no \"version\" number", false;
    index.version = doc["version"].get<std::int64_t>();
    if (!doc.contains("expires") || !doc["expires"].is_string() || !ParseUtc(doc["expires"].get<std::string>(), index.expires))
        return error = "the index has no \"expires\" time (YYYY-MM-DDTHH:MM:SSZ)", false;
    index.expiresText = doc["expires"].get<std::string>();
    if (!doc.contains("products") || !doc["products"].is_object())
        return error = "the index has no \"products\" object", false;
    for (const auto& [key, value] : doc.items())
        if (key != "format" && key != "version" && key != "expires" && key != "products")
            return error = "the index has an unknown key \"" + key + "\"", false;
    for (const auto& [productKey, product] : doc["products"].items()) {
        const std::string id = NormalProduct(productKey);
        // Comparing with productKey refuses a lower-case key, so one product cannot appear under
        // two spellings.
        if (id.empty() || id != productKey)
            return error = "the index lists product \"" + productKey + "\", not 8 upper-case hex digits", false;
        if (!product.is_object() || !product.contains("channels") || !product["channels"].is_object())
            return error = "product " + id + " has no \"channels\" object", false;
        for (const auto& [channel, list] : product["channels"].items()) {
            if (channel.empty() || channel.size() > 32 || !PlainText(channel, 32, false) || !list.is_array())
                return error = "product " + id + " has an unusable channel \"" + channel + "\"", false;
            // This creates the channel even when its list is empty, so ReleasesFor can still name
            // it among the product's channels.
            auto& releases = index.products[id][channel];
            for (std::size_t i = 0; i < list.size(); ++i) {
                Release r;
                if (!ReadRelease(list[i], r, error))
                    return error = "product " + id + ", channel " + channel + ", release " + std::to_string(i + 1) + " " + error, false;
                r.product = id;
                r.channel = channel;
                releases.push_back(std::move(r));
            }
            // A positive c puts the higher version ahead, so 2.10 comes before 2.9. At equal
            // versions the later date goes first, and entries equal in both keep the order of the
            // index.
            std::stable_sort(releases.begin(), releases.end(), [](const Release& a, const Release& b) {
                const int c = CompareVersions(a.version, b.version);
                return c != 0 ? c > 0 : a.date > b.date;
            });
        }
    }
    return true;
}
