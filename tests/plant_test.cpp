// Messages from the plant's broker are anyone's on the plant network: each must be checked before
// use, and none, however made, may throw, crash or be taken for what it is not.
#include "plant/PlantDb.h"
#include "plant/PlantMessage.h"
#include "plant/StationBoard.h"
#include "station/JsonText.h"
#include "station/UtcTime.h"

#include <gtest/gtest.h>

namespace {

// Arrays inside one another, closed properly: a depth of 3 gives [[[]]], so only the depth can be
// a reason to refuse it.
std::string Nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(PlantMessage, RefusedBeforeUseWhenTooDeepTooLargeOrNotJson)
{
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        const char* why;
    };
    // The 300000 levels are cut to 65535 bytes, all of them opening brackets. That is one byte
    // short of 64 KiB and also unclosed, so the expected reason shows that depth is judged before
    // the missing brackets are noticed.
    const Case cases[] = {
        {"an object", R"({"record_id":"r1"})", true, ""},
        {"at the depth limit", Nested(plant::kMaxDepth), true, ""},
        {"one level deeper", Nested(plant::kMaxDepth + 1), false, "nested deeper"},
        {"300000 levels", Nested(300000).substr(0, 64 * 1024 - 1), false, "nested deeper"},
        {"brackets inside a string do not count", "{\"a\":\"" + std::string(1000, '[') + "\"}", true, ""},
        {"an escaped quote keeps the string open", "{\"a\":\"\\\"" + std::string(100, '{') + "\"}", true, ""},
        {"over 64 KiB", "{\"a\":\"" + std::string(plant::kMaxMessageBytes, 'x') + "\"}", false, "larger than 64 KiB"},
        {"not JSON", "not json", false, "not JSON"},
        {"bytes that are not UTF-8", "{\"a\":\"\xFF\xFE\"}", false, "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json j;
        std::string why;
        EXPECT_EQ(plant::ParseMessage(c.payload, j, why), c.ok);
        // An accepted case has an empty reason, and find of an empty string succeeds at 0, so this
        // line only tests the refusals.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(PlantMessage, ARecordIsCheckedFieldByField)
{
    // A record that passes as it stands. Each case changes one key of a fresh copy, so a refusal
    // can only come from that key.
    const nlohmann::json good = {{"record_id", "r1"}, {"started", "2026-12-17T08:00:00Z"}, {"ended", "2026-12-17T08:00:09.25Z"},
                                 {"serial", "KS1"}, {"station_id", "abc"}};
    struct Case {
        const char* name;
        const char* key;
        nlohmann::json value;
        const char* why;  // "" when it is taken
    };
    // A missing record_id, one of the wrong type and one of 65 bytes share a single reason. The
    // limit depends on the field: 4000 bytes pass as a reason, while a serial may have 256. The
    // text with a NUL is built with its length, 4, because the constructor would otherwise stop at
    // the NUL.
    const Case cases[] = {
        {"as a station writes it", "serial", "KS1", ""},
        {"no record_id", "record_id", nullptr, "no record_id"},
        {"a record_id that is a number", "record_id", 5, "no record_id"},
        {"a record_id of 65 bytes", "record_id", std::string(65, 'r'), "no record_id"},
        {"a time that is no time", "started", "yesterday", "\"started\" is not a UTC time"},
        {"31 February", "started", "2026-02-31T08:00:00Z", "\"started\" is not a UTC time"},
        {"year 0", "ended", "0000-01-01T00:00:00Z", "\"ended\" is not a UTC time"},
        {"29 February of a leap year", "started", "2028-02-29T08:00:00Z", ""},
        {"100000 digits of a second", "started", "2026-12-17T08:00:00." + std::string(100000, '1') + "Z", "not a UTC time"},
        {"a serial too long for an index", "serial", std::string(6000, 'S'), "\"serial\" is longer than 256 bytes"},
        {"a long reason is a reason", "reason", std::string(4000, 'r'), ""},
        {"a reason too long", "reason", std::string(5000, 'r'), "\"reason\" is longer than 4096"},
        {"a NUL in a text", "operator", std::string("An\0a", 4), "holds a NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json record = good;
        // A null value means that the key is to be absent; assigning it would leave the key there,
        // holding a JSON null.
        if (c.value.is_null())
            record.erase(c.key);
        else
            record[c.key] = c.value;
        std::string why;
        EXPECT_EQ(plant::CheckRecord(record, why), std::string(c.why).empty()) << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    std::string why;
    // An array is good JSON and would get through ParseMessage, so CheckRecord itself has to
    // refuse what is not an object.
    EXPECT_FALSE(plant::CheckRecord(nlohmann::json::array({1, 2}), why));
}

TEST(PlantMessage, AStateOfAnyShapeNeverThrowsAndShowsOnlyWhatItChecked)
{
    // Each of these once ended the collector, again at every restart (retained).
    const char* states[] = {
        R"({"counts":{"passed":"many"}})", R"({"counts":5})", R"({"counts":{"failed":null}})", R"({"counts":{"passed":-3,"running":1e300}})",
        R"({"counts":{"first_pass_yield":"all"}})", R"({"slots":{"a":1}})", R"({"slots":[1,"x",{"state":5},{"state":"failed","label":[]}]})",
        R"({"job":"x","feed":{}})", R"([])", R"("text")", R"(null)",
    };
    // One board takes all the states under one key, so each state also meets whatever the ones
    // before it left there.
    StationBoard board;
    for (const char* text : states) {
        SCOPED_TRACE(text);
        nlohmann::json state;
        std::string why;
        // All of these are valid JSON, wrong only in shape, so parsing has to let them through to
        // the board.
        ASSERT_TRUE(plant::ParseMessage(text, state, why));
        // The verdict is left open here, since the board may take or refuse such a state; only an
        // exception fails. The same value is then tried as a status, and the board is written out
        // as JSON in case something odd was stored.
        EXPECT_NO_THROW(board.State("acme/p1/line-a", state, why));
        EXPECT_NO_THROW(board.Status("acme/p1/line-a", state, why));
        EXPECT_NO_THROW(JsonLine(board.Json({})));
    }
    std::string why;
    // Index 6 is the list of four slots, so a state added above it would shift this test to
    // another one. A number, a string and a slot whose state is 5 are passed over, and the failed
    // slot's label, an array, is shown as an empty text.
    ASSERT_TRUE(board.State("acme/p1/line-a", nlohmann::json::parse(states[6]), why));
    const auto shown = board.Json({})["stations"][0];
    // This state has no counts: passed then reads 0, but the yield reads null, because no yield is
    // not a yield of zero.
    EXPECT_EQ(shown["passed"], 0);
    EXPECT_TRUE(shown["first_pass_yield"].is_null());
    ASSERT_EQ(shown["failed_sockets"].size(), 1u) << "of four slots, one is a failed socket";
    EXPECT_EQ(shown["failed_sockets"][0]["label"], "");
}

TEST(PlantMessage, TheBoardIsBoundedAndForgetsAStationWhoseMessagesAreCleared)
{
    StationBoard board;
    std::string why;
    const nlohmann::json status = {{"status", "online"}, {"station", std::string(1000000, 'N')}, {"console", "javascript:alert(1)"}};
    // Every key is new, so the last five find the board full. The reason checked below is the one
    // left by the last call.
    for (std::size_t i = 0; i < StationBoard::kMaxTiles + 5; ++i)
        board.Status("acme/p1/s" + std::to_string(i), status, why);
    EXPECT_EQ(board.Size(), StationBoard::kMaxTiles);
    EXPECT_NE(why.find("already shows"), std::string::npos);
    const auto first = board.Json({})["stations"][0];
    EXPECT_LE(first["station"].get<std::string>().size(), plant::kMaxText + 3) << "a name is capped";
    EXPECT_EQ(first["console"], "") << "only a web address becomes a link";

    // A station already on the full board can still add a state. Its tile now rests on two
    // messages, a status and a state, and goes only when both are cleared.
    board.State("acme/p1/s0", nlohmann::json::object(), why);
    board.ClearStatus("acme/p1/s0");
    EXPECT_EQ(board.Size(), StationBoard::kMaxTiles) << "its state is still there";
    board.ClearState("acme/p1/s0");
    EXPECT_EQ(board.Size(), StationBoard::kMaxTiles - 1);
    board.Status("acme/p1/new", {{"status", "online"}, {"console", "http://10.1.2.3:8080/"}}, why);
    EXPECT_EQ(board.Size(), StationBoard::kMaxTiles) << "a place freed is a place taken";
}

TEST(PlantMessage, TextsFromOutside)
{
    struct Case {
        std::string text;
        bool utf8;
    };
    // The refused ones are a byte that starts nothing, an overlong form of the slash, a surrogate,
    // a character cut short and a code point just above U+10FFFF.
    const Case cases[] = {{"plain", true},         {"Ana Müller", true},  {"\xE2\x82\xAC", true}, {"\xF0\x9F\x94\xA7", true},
                          {"\xFF", false},         {"\xC0\xAF", false},   {"\xED\xA0\x80", false}, {"\xE2\x82", false},
                          {"\xF4\x90\x80\x80", false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.text;
    EXPECT_TRUE(IsUtcTime("2026-12-17T08:00:00Z"));
    // The hour ends at 23, the closing Z is required, and nothing may follow it.
    EXPECT_FALSE(IsUtcTime("2026-12-17T24:00:00Z"));
    EXPECT_FALSE(IsUtcTime("2026-12-17T08:00:00"));
    EXPECT_FALSE(IsUtcTime("2026-12-17T08:00:00ZZ"));
}

TEST(PlantMessage, OnlyTheServersTroubleKeepsARecordWaiting)
{
    struct Case {
        const char* state;
        bool server;
    };
    // The first two characters, the class of an SQLSTATE, separate these cases: 22, 23, 42 and 54
    // blame the record, while 08, 40, 53, 57 and XX blame the server. No state at all counts as
    // the server's trouble, so the record is kept.
    const Case cases[] = {
        {"54000", false},  // a text too long for an index: the record's doing
        {"22P02", false}, {"23505", false}, {"42804", false},
        {"08006", true},   // connection failure
        {"53100", true},   // disk full: the record must not be dropped
        {"57P01", true},   // shut down by the administrator
        {"40001", true},   {"XX000", true},  {nullptr, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SqlStateIsTheServers(c.state), c.server) << (c.state ? c.state : "no state");
}

TEST(PlantMessage, APasswordInTheConnectionStringIsRefused)
{
    // Reused by each call, so every check of the text below speaks of the refusal just before it.
    // A user name alone is accepted in both forms, keywords and URI.
    std::string why;
    EXPECT_TRUE(ConninfoKeepsNoPassword("host=/tmp dbname=plant user=kelmo", why)) << why;
    EXPECT_TRUE(ConninfoKeepsNoPassword("postgresql://kelmo@db/plant", why)) << why;
    EXPECT_FALSE(ConninfoKeepsNoPassword("postgresql://kelmo:secret@db/plant", why));
    EXPECT_NE(why.find(".pgpass"), std::string::npos) << why;
    EXPECT_EQ(why.find("secret"), std::string::npos) << "the password is never repeated";
    EXPECT_FALSE(ConninfoKeepsNoPassword("host=db password=secret", why));
    // A string that cannot be parsed cannot be shown to hold no password, so it is refused too,
    // with a reason of its own.
    EXPECT_FALSE(ConninfoKeepsNoPassword("host='unclosed", why));
    EXPECT_NE(why.find("not a connection string"), std::string::npos) << why;
}

}  // namespace
