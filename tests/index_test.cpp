// The release index as read: every entry checked, an index with one doubtful entry refused
// whole; versions ordered as people number them; redirects resolved; cut upgrades recognised.
#include "update/DeskJournal.h"
#include "update/Fetch.h"
#include "update/ReleaseIndex.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace {

nlohmann::json GoodRelease()
{
    return {{"version", "2.31"}, {"kind", "sof"}, {"file", "K7-2.31.krn"}, {"size", 4096}, {"sha256", std::string(64, 'a')},
            {"date", "2026-12-01"}, {"notes", {{"en", "Faster."}, {"pt", "Mais rápido."}}}};
}

nlohmann::json Index(const nlohmann::json& release)
{
    return {{"format", 1}, {"version", 3}, {"expires", "2030-01-01T00:00:00Z"}, {"products", {{"0A0B0C0D", {{"channels", {{"stable", {release}}}}}}}}};
}

TEST(ReleaseIndex, ReadsAGoodIndexNewestFirst)
{
    auto older = GoodRelease(), newer = GoodRelease();
    older["version"] = "2.9";
    newer["version"] = "2.10";
    auto doc = Index(older);
    doc["products"]["0A0B0C0D"]["channels"]["stable"].push_back(newer);
    ReleaseIndex index;
    std::string error;
    ASSERT_TRUE(ParseIndex(doc.dump(), index, error)) << error;
    EXPECT_EQ(index.version, 3);
    const auto& list = index.products.at("0A0B0C0D").at("stable");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].version, "2.10");
    EXPECT_EQ(list[0].Notes("pt_BR"), "Mais rápido.");
    EXPECT_EQ(list[0].Notes("de"), "Faster.");
}

TEST(ReleaseIndex, RefusesAnyDoubtfulEntry)
{
    struct Case {
        const char* what;
        const char* key;
        nlohmann::json value;
        const char* reason;
    };
    const Case cases[] = {
        {"parent folder", "file", "../k7.krn", "leaves the index's folder"},
        {"absolute path", "file", "/etc/passwd", "is a path"},
        {"backslash", "file", "sub\\k7.krn", "is a path"},
        {"drive letter", "file", "C:k7.krn", "drive letter or a URL"},
        {"URL", "file", "http://x/k7.krn", "is a path"},
        {"kind", "kind", "firmware", "sof or dtc"},
        {"kind against extension", "kind", "dtc", "another kind"},
        {"short hash", "sha256", "abc", "64 lower-case hex"},
        {"upper-case hash", "sha256", std::string(64, 'A'), "64 lower-case hex"},
        {"negative size", "size", -1, "no \"size\""},
        {"zero size", "size", 0, "outside"},
        {"size past the flash buffers", "size", 9000000, "outside"},
        {"date", "date", "1 Dec 2026", "YYYY-MM-DD"},
        {"no English notes", "notes", {{"de", "Schneller."}}, "no English notes"},
        {"notes not text", "notes", {{"en", 3}}, "unusable notes"},
        {"unknown key", "url", "http://elsewhere/", "unknown key"},
    };
    for (const Case& c : cases) {
        auto release = GoodRelease();
        release[c.key] = c.value;
        ReleaseIndex index;
        std::string error;
        EXPECT_FALSE(ParseIndex(Index(release).dump(), index, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
    const std::pair<nlohmann::json, const char*> documents[] = {
        {nlohmann::json::array(), "not a JSON object"},
        {{{"format", 2}}, "format"},
        {{{"format", 1}, {"version", -3}}, "\"version\""},
        {{{"format", 1}, {"version", 1}, {"expires", "2030-01-01"}}, "expires"},
        {{{"format", 1}, {"version", 1}, {"expires", "2030-01-01T00:00:00Z"}, {"products", {{"0a0b0c0d", nlohmann::json::object()}}}},
         "8 upper-case hex digits"},
    };
    for (const auto& [doc, reason] : documents) {
        ReleaseIndex index;
        std::string error;
        EXPECT_FALSE(ParseIndex(doc.dump(), index, error)) << doc.dump();
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
    ReleaseIndex index;
    std::string error;
    EXPECT_FALSE(ParseIndex("{\"format\": 1, ", index, error));
}

TEST(ReleaseIndex, VersionsAndTimes)
{
    EXPECT_GT(CompareVersions("2.10", "2.9"), 0);
    EXPECT_EQ(CompareVersions("2.1", "2.1.0"), 0);
    EXPECT_LT(CompareVersions("1.9.9", "2"), 0);
    EXPECT_GT(CompareVersions("2.1b", "2.1a"), 0);
    std::time_t t = 0;
    ASSERT_TRUE(ParseUtc("2026-12-18T10:00:00Z", t));
    EXPECT_EQ(t, 1797588000);
    EXPECT_FALSE(ParseUtc("2026-12-18 10:00:00", t));
    EXPECT_FALSE(ParseUtc("2026-13-18T10:00:00Z", t));
}

TEST(Fetch, RedirectsResolvedOnTheirOwnOrigin)
{
    EXPECT_EQ(ResolveLocation("http://h:8080/a/index.json", "/b/index.json"), "http://h:8080/b/index.json");
    EXPECT_EQ(ResolveLocation("http://h/a/index.json", "c.json"), "http://h:80/a/c.json");
    EXPECT_EQ(ResolveLocation("https://h/a", "//other/x"), "https://other/x");
    EXPECT_EQ(ResolveLocation("https://h/a", "http://h/a"), "http://h/a");
    UrlParts parts;
    EXPECT_TRUE(SplitUrl("https://Updates.Example.com:8443/k7/?x=1#top", parts));
    EXPECT_EQ(parts.host, "updates.example.com");
    EXPECT_EQ(parts.port, 8443);
    EXPECT_EQ(parts.path, "/k7/?x=1");
    EXPECT_FALSE(SplitUrl("ftp://h/x", parts));
    EXPECT_FALSE(SplitUrl("https://user:secret@h/x", parts));
    EXPECT_FALSE(SplitUrl("https://h:99999/x", parts));
}

TEST(DeskJournal, KnowsACutUpgradeUntilItIsFinished)
{
    const auto state = std::filesystem::temp_directory_path() / ("kelmo_desk_" + std::to_string(::getpid()));
    std::filesystem::create_directories(state);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const auto keep = [](const std::string& id, const std::string& outcome, const std::string& serial = "S1") {
        std::string error;
        ASSERT_TRUE(KeepDeskRecord({{"upgrade_id", id}, {"usb_id", "1a86:7523"}, {"serial", serial}, {"outcome", outcome}}, error)) << error;
    };
    EXPECT_FALSE(CutUpgrade("1a86:7523", "S1"));
    keep("u1", "started");
    EXPECT_TRUE(CutUpgrade("1a86:7523", "S1")) << "a start without its end";
    keep("u1", "link_lost");
    EXPECT_EQ(CutUpgrade("1a86:7523", "S1")->value("outcome", ""), "link_lost");
    keep("u2", "started");
    keep("u2", "no_device");
    EXPECT_TRUE(CutUpgrade("1a86:7523", "S1")) << "an upgrade that wrote nothing leaves the cut as it was";
    EXPECT_FALSE(CutUpgrade("1a86:7523", "S2")) << "another scanner";
    EXPECT_FALSE(CutUpgrade("0403:6001", "S1")) << "another kind of adapter";
    EXPECT_FALSE(CutUpgrade("1a86:7523", "")) << "no serial: no scanner to know again";
    keep("u3", "started");
    keep("u3", "success");
    EXPECT_FALSE(CutUpgrade("1a86:7523", "S1"));
    std::filesystem::remove_all(state);
}

}  // namespace
