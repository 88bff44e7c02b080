// An attempt is durable in the journal before anything shows it ended, the journal syncs each
// record to the disk, and a station whose journal cannot take a record starts no scanner until it
// can, saying why on the socket's tile.
#include "journal/Journal.h"
#include "tests/support/ConsoleClient.h"
#include "tests/support/EmulatorHarness.h"
#include "tests/support/JobFiles.h"
#include "tests/support/StationProcess.h"
#include "tests/support/TempFiles.h"
#include "tools/soak/Process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using Json = nlohmann::json;
const bool kOnlyEmulatorPorts = setenv("KELMO_ISP_SYSTEM_PORTS", "0", 1) == 0 && UseOwnStateFolder();

// Another program holding the journal's write lock, as a backup tool or a stuck reader might.
class JournalWriteLock {
public:
    explicit JournalWriteLock(const std::string& path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
    }
    ~JournalWriteLock() { Release(); }
    void Release()
    {
        if (!m_db)
            return;
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
};

bool Running(const std::string& state) { return state == "identifying" || state == "writing" || state == "verifying" || state == "finishing" || state == "ready"; }

// Waits until A1 is half through its read-back: at 115200 baud it ends about 3 s later.
void HalfVerified(int port)
{
    WaitForState(port, [](const Json& s) {
        const Json* slot = SlotOf(s, "A1");
        return slot && (*slot)["state"] == "verifying" && (*slot)["total"].get<long long>() > 0 &&
               (*slot)["done"].get<long long>() * 2 >= (*slot)["total"].get<long long>();
    });
}

std::size_t JournalRecords(const std::string& path)
{
    Journal reader;
    std::string error;
    EXPECT_TRUE(reader.Open(path, Journal::Mode::Reader, error)) << error;
    return reader.After(0, 100, error).size();
}

TEST(Durable, ShownEndedOnlyWhenCommittedAndNoScannerStartedWhileTheJournalRefuses)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    EmulatorHarness scanner({}, emu::FaultPlan(), emu::LineTiming{115200, 0, 0});
    TempDir dir;
    dir.Write("k7.krn", MakeImage(64 * 1024));
    const std::string job = WriteJob(dir, "k7.krn", Sha256Sum(dir.Path() + "/k7.krn"), {scanner.Path()}, {"A1"});
    const std::string journal = dir.Path() + "/journal.sqlite";
    StationProcess station({"station", "--job", job, "--no-wait", "--serve", "0", "--journal", journal});
    const int port = station.Port();
    ASSERT_NE(port, 0) << station.Err();

    // A lock held across the attempt's end, and less than the journal's patience (5 s) after
    // it: the attempt waits for its commit before it shows ended.
    HalfVerified(port);
    {
        JournalWriteLock lock(journal);
        std::vector<std::string> seen;
        for (int i = 0; i < 45; ++i) {
            seen.push_back(SlotStateOf(ConsoleStateOf(port), "A1"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), Running))
            << "shown ended while its record could not be committed; seen: " << testing::PrintToString(seen);
        EXPECT_EQ(JournalRecords(journal), 0u);
    }
    WaitForState(port, [](const Json& s) { return SlotStateOf(s, "A1") == "passed"; });
    EXPECT_EQ(JournalRecords(journal), 1u);

    // Held past the journal's patience: the record is kept, and the next scanner waits.
    ASSERT_EQ(PostTo(port, "/api/slots/A1/retry"), 202);
    HalfVerified(port);
    JournalWriteLock lock(journal);
    Json state = WaitForState(port, [](const Json& s) {
        for (const Json& n : s["notices"])
            if (n.get<std::string>().find("could not be written to the journal") != std::string::npos)
                return true;
        return false;
    });
    ASSERT_EQ(PostTo(port, "/api/slots/A1/retry"), 202);
    state = WaitForState(port, [](const Json& s) { return SlotStateOf(s, "A1") == "held"; });
    const Json* slot = SlotOf(state, "A1");
    ASSERT_NE(slot, nullptr);
    EXPECT_NE((*slot)["reason"].get<std::string>().find("cannot take records"), std::string::npos) << (*slot)["reason"];
    EXPECT_EQ(state["counts"]["running"], 1) << "a held scanner is still to run";
    // Stop takes a held scanner off; Retry holds it again.
    EXPECT_EQ(PostTo(port, "/api/slots/A1/stop"), 202);
    WaitForState(port, [](const Json& s) { return SlotStateOf(s, "A1") == "passed" && s["counts"]["running"] == 0; });
    ASSERT_EQ(PostTo(port, "/api/slots/A1/retry"), 202);
    WaitForState(port, [](const Json& s) { return SlotStateOf(s, "A1") == "held"; });
    // With no socket waiting, the kept record is still written as soon as the journal takes it.
    EXPECT_EQ(PostTo(port, "/api/slots/A1/stop"), 202);
    WaitForState(port, [](const Json& s) { return SlotStateOf(s, "A1") == "passed" && s["counts"]["running"] == 0; });
    lock.Release();
    for (int i = 0; i < 100 && JournalRecords(journal) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(JournalRecords(journal), 2u) << "the kept record, written with no scanner waiting for it";
    ASSERT_EQ(PostTo(port, "/api/slots/A1/retry"), 202);
    WaitForState(port, [](const Json& s) { return SlotStateOf(s, "A1") == "passed" && (*SlotOf(s, "A1"))["attempt"] == 3; });
    EXPECT_EQ(JournalRecords(journal), 3u) << "the kept record, then the third";

    // Every control is read back as an audit event, the one kept while the journal refused too.
    PostTo(port, "/api/slots/A1/stop");
    std::vector<std::string> kinds;
    for (int i = 0; i < 50 && kinds.size() < 7; ++i) {
        Journal reader;
        std::string error;
        ASSERT_TRUE(reader.Open(journal, Journal::Mode::Reader, error)) << error;
        kinds.clear();
        for (const auto& event : reader.FindEvents(RecordFilter(), error))
            kinds.insert(kinds.begin(), event["kind"].get<std::string>());  // newest first
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"retry", "retry", "stop", "retry", "stop", "retry", "stop"}));
    EXPECT_EQ(station.Stop(SIGTERM), 130) << "nothing lost: the usual exit of a stopped station\n" << station.Err();
}

TEST(Durable, EveryRecordIsSyncedToTheDisk)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    if (std::system("strace -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    // The leak checker cannot stop a process that strace already traces.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    EmulatorHarness a, b;
    TempDir dir;
    const std::string file = dir.Write("image.krn", MakeImage(4096));
    const std::string journal = dir.Path() + "/journal.sqlite";
    const std::string trace = dir.Path() + "/syncs.txt";
    const auto r = RunProcess("/usr/bin/strace", {"-f", "-y", "-e", "trace=fsync,fdatasync", "-o", trace, StationProcess::KelmoFlashPath(),
                                                  "station", "--no-wait", "--journal", journal, "-p", a.Path(), "-p", b.Path(), file});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::ifstream in(trace);
    int walSyncs = 0;
    for (std::string line; std::getline(in, line);)
        walSyncs += line.find("journal.sqlite-wal>") != std::string::npos;
    // Each of the two records is a commit that reaches the disk before the attempt shows ended.
    EXPECT_GE(walSyncs, 2) << "the journal's write-ahead log was synced " << walSyncs << " times";
    EXPECT_EQ(JournalRecords(journal), 2u);
}

}  // namespace

namespace {

// One journal is one writer's, whatever name it is reached by; one written by a newer program is
// neither written nor read by this one.
TEST(Durable, OneWriterByAnyNameAndNoJournalOfANewerProgram)
{
    TempDir dir;
    const std::string path = dir.Path() + "/line3.sqlite", link = dir.Path() + "/other-name.sqlite";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    Journal first, second, third;
    std::string error;
    ASSERT_TRUE(first.Open(path, Journal::Mode::Station, error)) << error;
    EXPECT_FALSE(second.Open(link, Journal::Mode::Station, error)) << "a link is the same journal";
    EXPECT_NE(error.find("another station is writing it"), std::string::npos) << error;
    EXPECT_FALSE(third.Open(dir.Path() + "/./line3.sqlite", Journal::Mode::Station, error)) << "so is another spelling of its path";

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.Path() + "/newer.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE station (key TEXT PRIMARY KEY, value TEXT NOT NULL); PRAGMA user_version = 99;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    for (const auto mode : {Journal::Mode::Station, Journal::Mode::Reader}) {
        Journal newer;
        EXPECT_FALSE(newer.Open(dir.Path() + "/newer.sqlite", mode, error));
        EXPECT_NE(error.find("written by a newer kelmo_flash (journal version 99"), std::string::npos) << error;
    }
}

}  // namespace
