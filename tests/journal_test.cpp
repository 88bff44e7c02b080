// The station's journal: durable before an attempt shows ended, one station at a time, and the
// traceability question answered by `kelmo_flash records`.
#include "journal/Journal.h"
#include "tests/support/EmulatorHarness.h"
#include "tests/support/StationProcess.h"
#include "tests/support/TempFiles.h"
#include "tools/soak/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>

namespace {

const std::string kFlash = KELMO_FLASH_PATH;
const bool kOnlyEmulatorPorts = setenv("KELMO_ISP_SYSTEM_PORTS", "0", 1) == 0 && UseOwnStateFolder();

std::vector<nlohmann::json> JsonLines(const std::string& text)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
}

std::vector<std::int64_t> Seqs(const std::vector<nlohmann::json>& records)
{
    std::vector<std::int64_t> seqs;
    for (const auto& r : records)
        seqs.push_back(r.is_object() && r.contains("seq") ? r["seq"].get<std::int64_t>() : -1);
    return seqs;
}

TEST(Journal, RecordsAnswerTheTraceabilityQuestion)
{
    TempDir dir;
    const std::string path = dir.Path() + "/line3.sqlite";
    {
        Journal journal;
        std::string error;
        ASSERT_TRUE(journal.Open(path, Journal::Mode::Station, error)) << error;
        struct Seed {
            const char *serial, *label, *release, *outcome, *started;
        };
        const Seed seeds[] = {
            {"KS4203", "A1", "K7 2.30", "success", "2026-12-16T07:00:00Z"},
            {"KS4204", "A2", "K7 2.31", "link_lost", "2026-12-17T06:00:00Z"},
            {"KS4204", "A2", "K7 2.31", "success", "2026-12-17T06:05:00Z"},
            {"KS4203", "A1", "K7 2.31", "success", "2026-12-17T08:30:00Z"},
            {"KS4205", "A3", "K7 2.31", "mismatch", "2026-12-17T09:00:00Z"},
        };
        for (const Seed& s : seeds) {
            nlohmann::ordered_json record = {{"started", s.started}, {"label", s.label}, {"serial", s.serial},
                                             {"release", s.release}, {"operator", "Ana"}, {"outcome", s.outcome}};
            ASSERT_TRUE(journal.Append(record, error)) << error;
        }
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::int64_t> seqs;  // newest first
        int exit = 0;
    };
    const Case cases[] = {
        {"everything", {}, {5, 4, 3, 2, 1}},
        {"one scanner", {"--serial", "KS4203"}, {4, 1}},
        {"one socket", {"--label", "A2"}, {3, 2}},
        {"one release", {"--release", "K7 2.31"}, {5, 4, 3, 2}},
        {"since a time", {"--since", "2026-12-17T06:05"}, {5, 4, 3}},
        {"since a day", {"--since", "2026-12-17"}, {5, 4, 3, 2}},
        {"one outcome", {"--outcome", "link_lost"}, {2}},
        {"all conditions hold", {"--serial", "KS4203", "--release", "K7 2.31"}, {4}},
        {"the newest only", {"--limit", "2"}, {5, 4}},
        {"nothing matches", {"--serial", "KS9999"}, {}},
        {"injection-shaped serial", {"--serial", "KS4203' OR '1'='1"}, {}},
        {"injection-shaped label", {"--label", "A1'; DROP TABLE records; --"}, {}},
        {"injection-shaped release", {"--release", "\" OR 1=1 --"}, {}},
        {"a time that is none", {"--since", "yesterday"}, {}, 1},
        {"a month that is none", {"--since", "2026-13-01"}, {}, 1},
        // Not an outcome: refused, not "no record matches".
        {"an outcome that is none", {"--outcome", "failed"}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"records", "--journal", path, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = RunProcess(kFlash, args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_EQ(Seqs(JsonLines(r.out)), c.seqs) << r.out;
        if (c.exit == 1 && c.args[0] == std::string("--outcome")) {
            EXPECT_NE(r.err.find("'failed' is not an outcome; the outcomes are success, verify_failed"), std::string::npos) << r.err;
        }
    }
    // Nothing was harmed, and a terminal's table reads the same.
    const auto all = RunProcess(kFlash, {"records", "--journal", path, "--serial", "KS4204"});
    EXPECT_EQ(all.exit, 0) << all.err;
    std::istringstream table(all.out);
    std::string header, first;
    std::getline(table, header);
    std::getline(table, first);
    EXPECT_EQ(header.rfind("ended", 0), 0u) << all.out;
    EXPECT_NE(header.find("serial"), std::string::npos);
    EXPECT_NE(first.find("KS4204"), std::string::npos) << all.out;
    EXPECT_NE(first.find("success"), std::string::npos) << "newest first: " << all.out;
    EXPECT_EQ(Seqs(JsonLines(RunProcess(kFlash, {"records", "--journal", path, "--json"}).out)).size(), 5u);
    // CSV with a header, for a spreadsheet.
    const auto csv = RunProcess(kFlash, {"records", "--journal", path, "--csv", "--outcome", "mismatch"});
    EXPECT_EQ(csv.out.rfind("started,label,serial,release,operator,outcome,record_id,station_id,seq\r\n", 0), 0u) << csv.out;
}

// kill -9 right after the record of an attempt was shown: it is in the journal. A second
// station on the same journal meanwhile is refused, and seq goes on after a restart.
TEST(Journal, SurvivesAKillAndAdmitsOneStation)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    TempDir dir;
    EmulatorHarness quick, slow({}, emu::FaultPlan(), emu::LineTiming{115200, 0, 0});
    const std::string file = dir.Write("image.krn", MakeImage(48 * 1024));
    const std::string journal = dir.Path() + "/state/line3.sqlite";
    StationProcess station({"station", "--json", "--no-wait", "--journal", journal, "-p", quick.Path(), "-p", slow.Path(), file});
    std::string shown;
    ASSERT_TRUE(station.WaitFor([&](const std::string& out, const std::string&) {
        const std::size_t at = out.find("\"record_id\"");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos)
            return false;
        shown = out.substr(out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1);
        shown = shown.substr(0, shown.find('\n'));
        return true;
    })) << station.Err();
    // The other scanner is still being written: the station is mid-run.
    EXPECT_EQ(station.Stop(SIGKILL), 128 + SIGKILL);
    const auto record = nlohmann::json::parse(shown, nullptr, false);
    ASSERT_TRUE(record.is_object()) << shown;
    EXPECT_EQ(record["seq"], 1);

    Journal reader;
    std::string error;
    ASSERT_TRUE(reader.Open(journal, Journal::Mode::Reader, error)) << error;
    const auto kept = reader.After(0, 10, error);
    ASSERT_EQ(kept.size(), 1u) << error;
    EXPECT_EQ(kept[0]["record_id"], record["record_id"]);
    EXPECT_EQ(kept[0]["outcome"], "success");

    // One writer at a time; the lock went with the killed process. A scanner of its own: the
    // killed station's child may still be writing the slow one to its end.
    EmulatorHarness next({}, emu::FaultPlan(), emu::LineTiming{115200, 0, 0});
    StationProcess first({"station", "--no-wait", "--journal", journal, "-p", next.Path(), file});
    ASSERT_TRUE(first.WaitFor([](const std::string& out, const std::string&) { return out.find("writing") != std::string::npos; }))
        << first.Err();
    const auto second = RunProcess(kFlash, {"station", "--no-wait", "--journal", journal, "-p", quick.Path(), file});
    EXPECT_EQ(second.exit, 2);
    EXPECT_NE(second.err.find("another station is writing it"), std::string::npos) << second.err;
    EXPECT_EQ(first.Wait(), 0) << first.Err();
    const auto all = reader.After(0, 10, error);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["seq"], 2) << "seq goes on after the kill";
    EXPECT_EQ(all[1]["station_id"], all[0]["station_id"]);
    EXPECT_NE(all[1]["record_id"], all[0]["record_id"]);
}

TEST(Journal, NoJournalNoStation)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    TempDir dir;
    EmulatorHarness scanner;
    const std::string file = dir.Write("image.krn", MakeImage(4096));
    const std::string notAFolder = dir.Write("plain", {1, 2, 3});
    const std::string notAJournal = dir.Write("notes.sqlite", std::vector<std::uint8_t>(4096, 'x'));
    for (const std::string& journal : {notAFolder + "/line.sqlite", dir.Path(), notAJournal}) {
        SCOPED_TRACE(journal);
        const auto r = RunProcess(kFlash, {"station", "--no-wait", "--journal", journal, "-p", scanner.Path(), file});
        EXPECT_EQ(r.exit, 2);
        EXPECT_NE(r.err.find("cannot open the journal " + journal), std::string::npos) << r.err;
    }
    EXPECT_EQ(scanner.Stop().Stats().bytesIn, 0u) << "refused before any port was opened";
}

// The plant feed's settings are checked before anything starts: a bad root or URL is a usage
// error, and no scanner is touched.
TEST(Journal, AFeedThatCannotBeRightIsRefusedAtStart)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    TempDir dir;
    EmulatorHarness scanner;
    const std::string file = dir.Write("image.krn", MakeImage(4096));
    const std::string auth = dir.Write("mqtt.auth", std::vector<std::uint8_t>{'\n'});
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"--mqtt", "mqtt://127.0.0.1", "--topic", "acme/+/line3"}, "wildcard"},
        {{"--mqtt", "mqtt://127.0.0.1", "--topic", "acme/#"}, "wildcard"},
        {{"--mqtt", "mqtt://127.0.0.1", "--topic", "acme//line3"}, "empty level"},
        {{"--mqtt", "mqtt://127.0.0.1", "--topic", "/acme"}, "empty level"},
        {{"--mqtt", "mqtt://127.0.0.1", "--topic", "$SYS/x"}, "'$'"},
        {{"--mqtt", "mqtt://127.0.0.1"}, "--topic ROOT"},
        {{"--topic", "acme/line3"}, "go with --mqtt URL"},
        {{"--mqtt", "http://127.0.0.1", "--topic", "acme"}, "mqtt://HOST[:PORT]"},
        {{"--mqtt", "mqtt://ana:secret@127.0.0.1", "--topic", "acme"}, "never on the command line"},
        {{"--mqtt", "mqtt://127.0.0.1:99999", "--topic", "acme"}, "is no port"},
        {{"--mqtt", "mqtt://127.0.0.1", "--topic", "acme", "--mqtt-ca", file}, "--mqtt-ca goes with an mqtts://"},
        {{"--mqtt", "mqtt://127.0.0.1", "--topic", "acme", "--mqtt-auth", auth}, "user name on its first line"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"station", "--no-wait", "--journal", dir.Path() + "/j.sqlite", "-p", scanner.Path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(file);
        const auto r = RunProcess(kFlash, args);
        EXPECT_EQ(r.exit, 1) << c.said << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << "a password is never repeated";
    }
    EXPECT_EQ(scanner.Stop().Stats().bytesIn, 0u);
}

}  // namespace
