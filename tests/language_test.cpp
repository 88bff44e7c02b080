// The catalogs: complete, faithful to their English, and applied only where people read.
#include "res/Language.h"
#include "res/Texts.h"
#include "tests/support/CatalogTemplate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::multiset<std::string> Holes(const std::string& s)
{
    std::multiset<std::string> holes;
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == '%' && s[i + 1] >= '1' && s[i + 1] <= '9')
            holes.insert(s.substr(i, 2));
    return holes;
}

std::vector<std::string> Lines(const std::string& s)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(s);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Words that are names, not language: they stand in a translation as often as in its English.
const char* const kNames[] = {"KARNO", "Quellon Tech", "*.krn", "*.DTC", "-k sof", "-k dtc", "kelmo_flash", "COM", "USB"};

class Catalogs : public ::testing::TestWithParam<std::string> {};

TEST(CatalogTemplate, IsTheProgramsTexts)
{
    EXPECT_EQ(ReadFile(KELMO_SOURCE_DIR "/translations/kelmo_isp.pot"), CatalogTemplate())
        << "translations/kelmo_isp.pot is stale: make it again with build/ci/bin/kelmo_pot > translations/kelmo_isp.pot";
}

TEST_P(Catalogs, TranslateEveryTextFaithfully)
{
    const std::string name = GetParam();
    const auto built = lang::BuiltInCatalogs();
    const auto it = std::find_if(built.begin(), built.end(), [&](const auto& c) { return c.name == name; });
    ASSERT_NE(it, built.end()) << name << " is not built in";
    std::vector<lang::CatalogEntry> entries;
    std::string error;
    ASSERT_TRUE(lang::ParsePo(it->text, entries, error)) << name << ".po: " << error;

    std::map<std::string, const lang::CatalogEntry*> byId;
    for (const auto& e : entries)
        EXPECT_TRUE(byId.emplace(e.id, &e).second) << name << ".po line " << e.line << ": given twice";
    std::set<std::string> known;
    std::map<std::string, std::string> lineTranslation;
    for (const auto& t : texts::Catalogued()) {
        const std::string id(t.text);
        known.insert(id);
        const auto found = byId.find(id);
        if (found == byId.end()) {
            ADD_FAILURE() << name << ".po lacks: " << id;
            continue;
        }
        const lang::CatalogEntry& e = *found->second;
        const std::string where = name + ".po line " + std::to_string(e.line) + ": ";
        EXPECT_FALSE(e.str.empty()) << where << "untranslated";
        EXPECT_FALSE(e.fuzzy) << where << "marked fuzzy";
        EXPECT_EQ(Holes(e.str), Holes(id)) << where << "its %1.. differ from English";
        EXPECT_EQ(std::count(e.str.begin(), e.str.end(), '\n'), std::count(id.begin(), id.end(), '\n'))
            << where << "its line breaks differ from English";
        EXPECT_EQ(std::count(e.str.begin(), e.str.end(), '\r'), std::count(id.begin(), id.end(), '\r'))
            << where << "its CR differ from English";
        EXPECT_EQ(e.phrase, t.phrase) << where << "a phrase in one and not in the other";
        for (const char* n : kNames) {
            auto count = [n](const std::string& s) {
                int k = 0;
                const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
                const std::size_t len = std::strlen(n);
                for (auto at = s.find(n); at != std::string::npos; at = s.find(n, at + 1))
                    k += (at == 0 || !letter(s[at - 1])) && (at + len == s.size() || !letter(s[at + len]));
                return k;
            };
            EXPECT_EQ(count(e.str), count(id)) << where << "\"" << n << "\" is a name: keep it as it stands";
        }
        // Texts shown piece by piece are translated line by line: one English line, one translation.
        const auto idLines = Lines(id), strLines = Lines(e.str);
        for (std::size_t i = 0; i < idLines.size() && i < strLines.size(); ++i) {
            if (idLines[i].find_first_not_of(" \t\r") == std::string::npos)
                continue;
            const auto [at, added] = lineTranslation.emplace(idLines[i], strLines[i]);
            EXPECT_TRUE(added || at->second == strLines[i])
                << where << "the line \"" << idLines[i] << "\" is translated two ways: \"" << at->second << "\" and \""
                << strLines[i] << "\"";
        }
    }
    for (const auto& e : entries)
        EXPECT_TRUE(known.count(e.id)) << name << ".po line " << e.line << ": not a text of the program's: " << e.id;
}

TEST_P(Catalogs, GettextAcceptsTheFile)
{
    if (std::system("msgfmt --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "gettext's msgfmt is not installed";
    const std::string cmd = "msgfmt --check --output-file=/dev/null " KELMO_SOURCE_DIR "/translations/" + GetParam() + ".po";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

INSTANTIATE_TEST_SUITE_P(Shipped, Catalogs, ::testing::Values("de", "fr", "es", "pt_BR", "zh_CN"),
                         [](const auto& info) { return info.param; });

TEST(Language, NamesAsSystemsWriteThem)
{
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE.UTF-8", "de"}, {"de-AT", "de"},      {"fr_CA.utf8", "fr"}, {"es_MX", "es"},    {"es-419", "es"},
        {"pt_BR", "pt_BR"},    {"pt-PT", "pt_BR"},   {"zh_CN.UTF-8", "zh_CN"}, {"zh-Hans", "zh_CN"}, {"zh_SG", "zh_CN"},
        {"zh_TW", ""},         {"zh-Hant-HK", ""},   {"en_US.UTF-8", ""},  {"C", ""},          {"POSIX", ""},
        {"", ""},              {"de@euro", "de"},    {"xx_YY", ""},        {"../../de", ""},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(lang::Match(name), expected) << name;
}

TEST(Language, FollowsTheEnvironmentAsGettextDoes)
{
    struct Case {
        const char *language, *lcAll, *lcMessages, *lang, *expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "fr_FR.UTF-8", "fr"},
        {nullptr, nullptr, "de_DE.UTF-8", "fr_FR.UTF-8", "de"},
        {nullptr, "C", "de_DE.UTF-8", "fr_FR.UTF-8", ""},
        {nullptr, "C.UTF-8", nullptr, "de_DE.UTF-8", ""},
        {"es:de", nullptr, nullptr, "de_DE.UTF-8", "es"},
        {"en:de", nullptr, nullptr, "de_DE.UTF-8", ""},
        {"sv:pt_BR", nullptr, nullptr, "sv_SE.UTF-8", "pt_BR"},
        {"de", nullptr, nullptr, nullptr, ""},  // LANGUAGE alone, no locale: English, as gettext
        {nullptr, nullptr, nullptr, nullptr, ""},
    };
    const char* vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::string> saved;
    for (const char* v : vars)
        if (const char* value = std::getenv(v))
            saved[v] = value;
    for (const Case& c : cases) {
        const char* values[] = {c.language, c.lcAll, c.lcMessages, c.lang};
        for (int i = 0; i < 4; ++i)
            values[i] ? setenv(vars[i], values[i], 1) : unsetenv(vars[i]);
        EXPECT_EQ(lang::SystemLanguage(), c.expected) << (c.language ? c.language : "-") << " " << (c.lcAll ? c.lcAll : "-")
                                                      << " " << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
        EXPECT_EQ(lang::Choose("", "de"), "de") << "a setting wins over the system";
        EXPECT_EQ(lang::Choose("en", "de"), "") << "--lang wins over a setting";
    }
    for (const char* v : vars)
        saved.count(v) ? setenv(v, saved[v].c_str(), 1) : unsetenv(v);
}

TEST(Language, EnglishIsEveryTextAsItStands)
{
    lang::Use("en");
    for (const auto& t : texts::Catalogued())
        EXPECT_EQ(lang::Tr(t.text), t.text);
    lang::Use("tlh");  // a language we do not ship is English
    EXPECT_EQ(lang::Active(), "");
    EXPECT_EQ(lang::Tr(texts::kNoDevice), texts::kNoDevice);
}

TEST(Language, TextsMadeOfPiecesAndNamesAreTranslatedWhole)
{
    lang::Use("de");
    ASSERT_EQ(lang::Active(), "de");
    std::string help;
    for (auto piece : texts::kHelpPieces)
        help += piece;
    struct Case {
        std::string english;
        std::string mustHave;  // in the German
        std::string mustKeep;  // as it stands
    };
    const Case cases[] = {
        {std::string(texts::kSuccess), "Programmierung erfolgreich!", ""},
        {help, "SO GEHT'S", "Quellon Tech"},
        {std::string(texts::kReady), "Verbindung steht!\r\n", ""},
        {"We are connecting, please waiting...\r\n\r\n", "Verbindung wird aufgebaut", "\r\n\r\n"},
        {texts::Format(texts::kPortWentAway, "/dev/ttyACM0"), "Der Anschluss /dev/ttyACM0 des Scanners", "\r\n\r\n"},
        {"no scanner answered on COM3: is it plugged in, switched on and in upgrade mode?", "an COM3", ""},
        {"/tmp/a b.krn has 9000000 bytes; at most 8389120 can be written", "9000000", "/tmp/a b.krn"},
        {"Newest release on stable: 2.1.0 (2026-12-01, trouble-code database)", "Fehlercode-Datenbank", "2.1.0"},
        {"Scanner product 705808AA.\r\nRelease notes the index gave in German\r\n", "Scannerprodukt 705808AA.",
         "Release notes the index gave in German\r\n"},
    };
    for (const Case& c : cases) {
        const std::string de = lang::Tr(c.english);
        EXPECT_NE(de.find(c.mustHave), std::string::npos) << c.english << " -> " << de;
        EXPECT_NE(de.find(c.mustKeep), std::string::npos) << c.english << " -> " << de;
    }
    lang::Use("");
}

}  // namespace
