/*
 * Translates program text through built-in .po catalogs, with the English text itself as the key.
 * Choose turns an option, a setting or the system's language into a catalog name, Use parses that
 * catalog on first demand and makes it active, and Tr looks text up in it: whole first, then line
 * by line, then against lines with numbered holes. An empty name means no catalog, and Tr then
 * returns its input. The active name and catalog pointer are shared under one mutex, so Use has to
 * come before the text it should affect.
 */
#include "res/Language.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lang {

extern const BuiltInCatalog kBuiltInCatalogs[];
extern const int kBuiltInCatalogCount;

// The array is declared without a bound, so its length has to come from the separate count.
std::span<const BuiltInCatalog> BuiltInCatalogs()
{
    return {kBuiltInCatalogs, static_cast<std::size_t>(kBuiltInCatalogCount)};
}

namespace {

// One quoted .po string, escapes undone; false when it is not one.
bool Unquote(std::string_view s, std::string& out)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        return false;
    s = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            if (s[i] == '"')
                return false;
            out += s[i];
            continue;
        }
        // A backslash as the last character escapes nothing, so the string is refused.
        if (++i == s.size())
            return false;
        switch (s[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        default: return false;
        }
    }
    return true;
}

// Always yields at least one line, and a final newline yields an empty last one, so joining with
// newlines gives the text back exactly. The views point into text, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (std::size_t from = 0;;) {
        const std::size_t nl = text.find('\n', from);
        lines.push_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
        if (nl == std::string_view::npos)
            return lines;
        from = nl + 1;
    }
}

std::string_view WithoutCr(std::string_view line)
{
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

bool Blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// A hole is a percent sign and one digit from 1 to 9: "100%" has none, and "%10" is hole 1
// followed by a literal 0.
bool HasHole(std::string_view s)
{
    for (std::size_t at = s.find('%'); at != std::string_view::npos; at = s.find('%', at + 1))
        if (at + 1 < s.size() && s[at + 1] >= '1' && s[at + 1] <= '9')
            return true;
    return false;
}

// A line with holes: the literals between them and each hole's number.
struct Pattern {
    std::vector<std::string> literals;  // one more than holes
    std::vector<int> holes;
    std::string translation;
};

// "Read %1 of %2 bytes" becomes the literals "Read ", " of " and " bytes" with the holes 1 and 2.
// A literal may be empty, as when the line starts with a hole.
Pattern Split(std::string_view id, std::string translation)
{
    Pattern p;
    p.translation = std::move(translation);
    p.literals.emplace_back();
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (id[i] == '%' && i + 1 < id.size() && id[i + 1] >= '1' && id[i + 1] <= '9') {
            p.holes.push_back(id[i + 1] - '0');
            p.literals.emplace_back();
            ++i;
        } else {
            p.literals.back() += id[i];
        }
    }
    return p;
}

// line as p's English, with what stands in each hole (a phrase of the catalog's translated);
// false when it is not.
bool Fill(const Pattern& p, const std::map<std::string, std::string, std::less<>>& phrases, std::string_view line,
          std::string& out)
{
    if (line.substr(0, p.literals.front().size()) != p.literals.front())
        return false;
    std::size_t at = p.literals.front().size();
    std::map<int, std::string_view> values;
    for (std::size_t h = 0; h < p.holes.size(); ++h) {
        const std::string& next = p.literals[h + 1];
        std::size_t end;
        // Anchoring the last literal at the end lets the last hole contain that same text. For
        // "Read 3 of 10 bytes" the first hole ends at 6 and the last one at 18 - 6 = 12, giving
        // "3" and "10".
        if (h + 1 == p.holes.size()) {  // the last literal ends the line
            if (line.size() < at + next.size() || line.substr(line.size() - next.size()) != next)
                return false;
            end = line.size() - next.size();
        } else {
            // A middle hole ends at the first occurrence of the next literal. With no literal
            // between two holes there is nothing to divide them by, so end stays at and the line
            // is refused below.
            end = next.empty() ? at : line.find(next, at);
            if (end == std::string_view::npos)
                return false;
        }
        // A hole must hold at least one character.
        if (end <= at)
            return false;
        values[p.holes[h]] = line.substr(at, end - at);
        at = end + next.size();
    }
    out.clear();
    const std::string& t = p.translation;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Holes are looked up by number, so a translation may reorder, repeat or drop them. A
        // percent sign followed by anything that is not a filled hole is copied as it stands.
        if (t[i] == '%' && i + 1 < t.size() && values.count(t[i + 1] - '0')) {
            const std::string_view value = values[t[i + 1] - '0'];
            const auto phrase = phrases.find(value);
            out += phrase != phrases.end() ? std::string_view(phrase->second) : value;
            ++i;
        } else {
            out += t[i];
        }
    }
    return true;
}

// The maps use std::less<> so that a string_view can be looked up without building a string.
struct Catalog {
    std::map<std::string, std::string, std::less<>> whole;
    std::map<std::string, std::string, std::less<>> phrases;  // put into the holes of others
    std::map<std::string, std::string, std::less<>> lines;
    std::vector<Pattern> patterns;  // longest English first, so the most particular wins
};

// Sorts each usable entry into the tables Tr consults. An entry of several lines is filed both
// whole and line by line, so its lines are also found inside a longer text. Of two entries with
// the same English the first is kept, because emplace does not overwrite.
Catalog Build(std::string_view text)
{
    Catalog c;
    std::vector<CatalogEntry> entries;
    std::string error;
    ParsePo(text, entries, error);  // a built-in catalog is checked by the tests; use what parses
    std::vector<std::pair<std::size_t, Pattern>> patterns;
    for (const CatalogEntry& e : entries) {
        // Untranslated and fuzzy entries are left out, so their text stays English.
        if (e.str.empty() || e.fuzzy)
            continue;
        if (!HasHole(e.id))
            c.whole.emplace(e.id, e.str);
        if (e.phrase)
            c.phrases.emplace(e.id, e.str);
        const auto ids = Lines(e.id), strs = Lines(e.str);
        if (ids.size() != strs.size())
            continue;  // its lines cannot be told apart
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::string_view id = WithoutCr(ids[i]);
            if (Blank(id))
                continue;
            if (HasHole(id))
                patterns.emplace_back(id.size(), Split(id, std::string(WithoutCr(strs[i]))));
            else
                c.lines.emplace(std::string(id), std::string(WithoutCr(strs[i])));
        }
    }
    // The length counts the hole marks too. The sort is stable, so patterns of equal length keep
    // their catalog order.
    std::stable_sort(patterns.begin(), patterns.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& p : patterns)
        c.patterns.push_back(std::move(p.second));
    return c;
}

// Guards g_active, g_catalog and the cache of built catalogs inside Use.
std::mutex g_lock;
std::string g_active;
// Null means that text passes through untranslated.
const Catalog* g_catalog = nullptr;

}  // namespace

// Walks the lines as a small state machine: target is the string that a bare quoted line
// continues, and an entry is stored only when the next one begins or the text ends. On an error,
// entries keeps those finished before it.
bool ParsePo(std::string_view text, std::vector<CatalogEntry>& entries, std::string& error)
{
    entries.clear();
    CatalogEntry entry;
    std::string* target = nullptr;
    bool fuzzy = false, phrase = false, haveId = false, haveStr = false;
    // An entry with an empty msgid, the .po header, is dropped here. The flags are reset as well,
    // so they cover one entry only.
    auto finish = [&] {
        if (haveId && haveStr && !entry.id.empty()) {
            entry.fuzzy = fuzzy;
            entry.phrase = phrase;
            entries.push_back(std::move(entry));
        }
        entry = {};
        target = nullptr;
        fuzzy = phrase = haveId = haveStr = false;
    };
    const auto lines = Lines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string_view line = WithoutCr(lines[n]);
        const auto where = [&] { return "line " + std::to_string(n + 1) + ": "; };
        if (Blank(line)) {
            continue;
        } else if (line.starts_with("#")) {
            // A comment after a msgstr belongs to the next entry, so the current one is closed
            // before its flags are read.
            if (haveStr)
                finish();
            if (line.starts_with("#,") && line.find("fuzzy") != std::string_view::npos)
                fuzzy = true;
            if (line.starts_with("#.") && line.find("phrase") != std::string_view::npos)
                phrase = true;
        } else if (line.starts_with("msgid ")) {
            // The comma operator sets the message and then returns false.
            if (haveId && !haveStr)
                return error = where() + "a msgid without its msgstr before it", false;
            if (haveStr)
                finish();
            entry.line = static_cast<int>(n + 1);
            haveId = true;
            target = &entry.id;
            if (!Unquote(line.substr(6), *target))
                return error = where() + "not a quoted string", false;
        } else if (line.starts_with("msgstr ")) {
            if (!haveId || haveStr)
                return error = where() + "a msgstr without its msgid", false;
            haveStr = true;
            target = &entry.str;
            if (!Unquote(line.substr(7), *target))
                return error = where() + "not a quoted string", false;
        } else if (line.starts_with("\"")) {
            // Unquote appends, so strings on successive lines join into one.
            if (!target || !Unquote(line, *target))
                return error = where() + "a string that belongs to nothing, or is not quoted", false;
        } else {
            return error = where() + "not a line of a .po file (msgctxt and plurals are not used here)", false;
        }
    }
    if (haveId && !haveStr)
        return error = "line " + std::to_string(entry.line) + ": a msgid without its msgstr", false;
    finish();
    return true;
}

// Reduces a locale name to the name of a catalog, or to empty when none fits: "de_DE.UTF-8" is cut
// to "de_DE", lowered, and looked up as "de". The results zh_CN and pt_BR map to themselves, so a
// name already matched can be passed in again.
std::string Match(std::string_view name)
{
    std::string n(name.substr(0, name.find_first_of(".@:")));
    std::replace(n.begin(), n.end(), '-', '_');
    const std::string low = [&] {
        std::string l = n;
        std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return l;
    }();
    const std::string language = low.substr(0, low.find('_'));
    if (language == "zh") {
        // Traditional Chinese is not Simplified: only the mainland's, Singapore's and Hans.
        if (low == "zh" || low.starts_with("zh_cn") || low.starts_with("zh_sg") || low.starts_with("zh_hans"))
            return "zh_CN";
        return {};
    }
    if (language == "pt")
        return "pt_BR";  // the one Portuguese we ship reads well enough for Portugal too
    for (const BuiltInCatalog& c : BuiltInCatalogs())
        if (c.name == language)
            return std::string(c.name);
    return {};
}

std::string SystemLanguage()
{
#ifdef _WIN32
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    // Windows names the locale with a hyphen, as in "de-DE", which Match turns into an underscore.
    if (LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) > 0) {
        std::string narrow;
        for (const wchar_t* p = name; *p; ++p)
            narrow += static_cast<char>(*p < 128 ? *p : '?');
        return Match(narrow);
    }
    return {};
#else
    // As gettext reads them: LANGUAGE's list only when a locale is set at all.
    const char* all = std::getenv("LC_ALL");
    // The first of the three that is set and not empty decides, in the order LC_ALL, LC_MESSAGES,
    // LANG.
    const char* messages = std::getenv("LC_MESSAGES");
    const char* plain = std::getenv("LANG");
    std::string_view locale;
    for (const char* v : {all, messages, plain})
        if (v && *v) {
            locale = v;
            break;
        }
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C."))
        return {};
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view l = list;
        // The bound includes l.size() so that the last item is handled too; from then becomes size
        // + 1 and the loop ends.
        for (std::size_t from = 0; from <= l.size();) {
            const std::size_t colon = std::min(l.find(':', from), l.size());
            const std::string_view one = l.substr(from, colon - from);
            // English needs no catalog, so reaching it ends the search: "en:de" stays English,
            // while "de:en" gives German if there is such a catalog. Items that match nothing are
            // skipped.
            if (one.starts_with("en"))
                return {};
            if (std::string m = Match(one); !m.empty())
                return m;
            from = colon + 1;
        }
    }
    return Match(locale);
#endif
}

// The first name given is final: if it matches no catalog the result is empty, and neither the
// setting nor the system is asked after it.
std::string Choose(std::string_view option, std::string_view setting)
{
    for (std::string_view named : {option, setting})
        if (!named.empty())
            return Match(named);
    return SystemLanguage();
}

void Use(std::string_view name)
{
    // Catalogs stay here once built and are not erased. Map nodes do not move when others are
    // added, so a pointer that Tr took earlier remains valid after a switch of language.
    static std::map<std::string, Catalog, std::less<>> built;
    const std::string matched = Match(name);
    const std::lock_guard lock(g_lock);
    g_active = matched;
    g_catalog = nullptr;
    if (matched.empty())
        return;
    auto it = built.find(matched);
    if (it == built.end())
        for (const BuiltInCatalog& c : BuiltInCatalogs())
            if (c.name == matched)
                it = built.emplace(matched, Build(c.text)).first;
    if (it != built.end())
        g_catalog = &it->second;
}

std::string Active()
{
    const std::lock_guard lock(g_lock);
    return g_active;
}

// Text that matches nothing comes back as it was, line by line, so the result can mix translated
// and English lines.
std::string Tr(std::string_view text)
{
    const Catalog* c;
    {
        // The lock covers only the copy of the pointer; a catalog is not changed once built, so it
        // can be read without it.
        const std::lock_guard lock(g_lock);
        c = g_catalog;
    }
    if (!c || text.empty())
        return std::string(text);
    // The whole text must match exactly, line ends included, before it is taken apart.
    if (const auto it = c->whole.find(text); it != c->whole.end())
        return it->second;
    std::string out, filled;
    const auto lines = Lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = WithoutCr(lines[i]);
        // Catalog lines are stored without a carriage return, so it is set aside for the lookup
        // and put back afterwards.
        const bool cr = line.size() != lines[i].size();
        if (const auto it = c->lines.find(line); it != c->lines.end()) {
            out += it->second;
        } else {
            bool done = false;
            // The patterns run from the longest to the shortest, and the first that fits is used.
            for (const Pattern& p : c->patterns)
                if ((done = Fill(p, c->phrases, line, filled))) {
                    out += filled;
                    break;
                }
            if (!done)
                out += line;
        }
        if (cr)
            out += '\r';
        if (i + 1 < lines.size())
            out += '\n';
    }
    return out;
}

}  // namespace lang
