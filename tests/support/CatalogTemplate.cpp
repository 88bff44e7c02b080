#include "tests/support/CatalogTemplate.h"

#include "res/Texts.h"

#include <set>

std::string PoString(std::string_view keyword, std::string_view s)
{
    auto quoted = [](std::string_view piece) {
        std::string q = "\"";
        for (char c : piece) {
            switch (c) {
            case '\n': q += "\\n"; break;
            case '\r': q += "\\r"; break;
            case '\t': q += "\\t"; break;
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            default: q += c;
            }
        }
        return q + "\"";
    };
    std::string out(keyword);
    if (s.find('\n') == std::string_view::npos || s.find('\n') == s.size() - 1)
        return out + " " + quoted(s) + "\n";
    out += " \"\"\n";
    for (std::size_t from = 0; from < s.size();) {
        const std::size_t nl = s.find('\n', from);
        const std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
        out += quoted(s.substr(from, end - from)) + "\n";
        from = end;
    }
    return out;
}

std::string CatalogTemplate()
{
    std::string pot =
        "# The texts of kelmo_isp and kelmo_flash that people read, for translators.\n"
        "# Made by the test program kelmo_pot from the program's English texts: do not edit.\n"
        "# A translation keeps every %1.. and every line break of its English; leading spaces may differ.\n"
        "# The product's name (KARNO, Quellon Tech) and the file kinds (*.krn, *.DTC, sof, dtc) stay as they are.\n"
        "msgid \"\"\n"
        "msgstr \"\"\n"
        "\"Content-Type: text/plain; charset=UTF-8\\n\"\n";
    std::set<std::string_view> seen;
    for (const texts::CataloguedText& t : texts::Catalogued()) {
        if (!seen.insert(t.text).second)
            continue;
        pot += "\n";
        if (t.phrase)
            pot += "#. phrase: put into other texts in place of their %1..\n";
        pot += PoString("msgid", t.text);
        pot += "msgstr \"\"\n";
    }
    return pot;
}
