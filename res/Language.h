#pragma once
// The texts people read, in their language. The program's texts are English; a catalog per
// language (gettext .po, built in) gives each its translation. Translation happens where a
// text is shown, never where it is made, so outcomes, records, JSON and the wire never see it.
// English, and anything a catalog lacks, stays byte for byte as it is.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lang {

struct BuiltInCatalog {
    std::string_view name;  // de, fr, es, pt_BR, zh_CN
    std::string_view text;  // the .po file
};
std::span<const BuiltInCatalog> BuiltInCatalogs();

struct CatalogEntry {
    std::string id;   // the English text
    std::string str;  // its translation; empty: none
    bool fuzzy = false;
    bool phrase = false;  // "#. phrase": put into the holes of other texts
    int line = 0;     // of its msgid, for reports
};
// A .po file's entries (its header left out). False with the line and what is wrong.
bool ParsePo(std::string_view text, std::vector<CatalogEntry>& entries, std::string& error);

// The shipped catalog a language name as systems and people write it stands for (de_DE.UTF-8,
// de-AT, fr, pt-BR, zh_CN, zh-Hans, ...); empty for English, C, POSIX and what we do not ship.
std::string Match(std::string_view name);
// The user's language as the system says it: LANGUAGE, LC_ALL, LC_MESSAGES, LANG on Linux;
// the user's UI languages on Windows. Empty when it is English or none we ship.
std::string SystemLanguage();
// The first of these that names a language (en counts as one), else the system's.
std::string Choose(std::string_view option, std::string_view setting);

// Makes name (as Match reads it) the language of every text shown from now on; English for
// anything unknown. Call before any window or worker thread starts.
void Use(std::string_view name);
std::string Active();  // "" for English

// text as people read it in the active language: the whole text's translation when the
// catalog has it, else line by line (a line may hold %1.. for a file name, a port, a number),
// lines the catalog does not know kept as they are.
std::string Tr(std::string_view text);

}  // namespace lang
