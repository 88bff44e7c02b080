// kelmo_flash station against several emulators at once: each scanner's own outcome, the
// record of each, and a station stopped in the middle.
#include "station/JsonText.h"
#include "station/RecordSink.h"
#include "station/Station.h"
#include "tests/support/EmulatorHarness.h"
#include "tests/support/JobFiles.h"
#include "tests/support/TempFiles.h"
#include "tools/soak/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/types.h>
#include <tuple>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Tests the station at three depths. Some run the built program against emulated scanners and
// compare its exit code, output and record file with what the emulators hold afterwards. Others
// build a Station in the test, start ports on it and pump it until nothing is running, with real
// upgrades or with a shell script in their place; a view collects what the station reports. The
// rest drive the record writer or its formatting functions directly. Where a log is set on a
// Station built here, OpenRecords comes before the first Start, and an emulator is stopped before
// its flash or counters are read.
const std::string kFlash = KELMO_FLASH_PATH;
// Initialised before a test body in this file runs, and overwriting a value inherited from the
// shell. If setenv fails, the state folder is not set up either, because of the short circuit, and
// the tests that assert this constant stop at once.
const bool kOnlyEmulatorPorts = setenv("KELMO_ISP_SYSTEM_PORTS", "0", 1) == 0 && UseOwnStateFolder();

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline also returns a last piece that has no line end, so a record cut short still counts
    // as a line and shows up in the size checks.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The value of "key" in a flat JSON line, as written ("" when absent).
std::string Member(const std::string& json, const std::string& key)
{
    const auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos)
        return {};
    // Steps over the key, its two quotes and the colon. In {"exit":10} the key is found at 1, so
    // the value starts at 1 + 4 + 3 = 8 and runs to the brace at 10. This relies on there being no
    // space after the colon.
    std::size_t i = at + key.size() + 3;
    // A quoted value ends at the next quote and its escapes are not undone, so the helper suits
    // values without a quote inside.
    if (json[i] == '"')
        return json.substr(i + 1, json.find('"', i + 1) - i - 1);
    return json.substr(i, json.find_first_of(",}", i) - i);
}

// Whether an upgrade of port is still running anywhere on this machine.
bool UpgradeRunningOn(const std::string& port)
{
    // The brackets keep the search from finding itself: the pattern matches "kelmo_flash", but the
    // shell that runs this command has "[k]elmo_flash" on its own command line. The space after
    // the port keeps /dev/pts/1 from matching /dev/pts/12.
    return std::system(("pgrep -f '[k]elmo_flash write -p " + port + " ' >/dev/null").c_str()) == 0;
}

// One row gives both the emulator's setup and what its record must say. Expected values are
// compared as the text Member returns, which is why resends is a string.
struct Scanner {
    const char* name;
    std::vector<std::string> faults;
    std::uint32_t productId = 0xFFFFFFFF;
    const char* outcome;
    int exit;
    const char* reason;  // a piece of it
    const char* resends = "0";
};

TEST(Station, EveryScannerEndsWithItsOwnOutcomeAndRecord)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    // A count of 0 makes the emulator refuse the block every time, and the upgrade gives up after
    // 100 resends. With count=2 the block is accepted after two resends, and the run is still a
    // success.
    const Scanner scanners[] = {
        {"good", {}, 0xFFFFFFFF, "success", 0, ""},
        {"refuses a block every time", {"refuse:block=3,count=0"}, 0xFFFFFFFF, "block_refused", 9, "refused block 3 every time", "100"},
        {"silent", {"silent:after=0"}, 0xFFFFFFFF, "no_device", 4, "no scanner answered"},
        {"killed while verifying", {"hangup:after=100"}, 0xFFFFFFFF, "aborted", 8, "stopped answering while its flash was being read back"},
        {"another product", {}, 0x01020304, "mismatch", 5, "Product and file is not equipped with"},
        {"also good, with resends", {"refuse:block=2,count=2"}, 0xFFFFFFFF, "success", 0, "", "2"},
    };
    std::vector<std::unique_ptr<EmulatorHarness>> emulators;
    std::vector<std::string> args = {"station", "--json", "--no-wait"};
    for (const Scanner& s : scanners) {
        emu::DeviceConfig config;
        config.productId = s.productId;
        emulators.push_back(std::make_unique<EmulatorHarness>(config, PlanOf(s.faults)));
        // Ports are added in table order, so the emulator at index i belongs to row i in the
        // checks below.
        args.insert(args.end(), {"-p", emulators.back()->Path()});
    }
    TempDir dir;
    const auto image = MakeImage(20000);
    const std::string file = dir.Write("image.krn", image);
    const std::string log = dir.Path() + "/upgrades.jsonl";
    args.insert(args.end(), {"--log", log, file});

    const auto r = RunProcess(kFlash, args);
    // 10 is the station's own code for a run in which some scanners failed; the codes of the
    // single upgrades, such as 9 or 4, appear only in their records.
    EXPECT_EQ(r.exit, 10) << r.err;
    EXPECT_NE(r.err.find("2 succeeded, 4 failed"), std::string::npos) << r.err;

    std::ifstream in(log);
    const std::string logText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto records = LinesOf(logText);
    auto out = LinesOf(r.out);
    ASSERT_EQ(records.size(), std::size(scanners)) << logText;
    // The output has one line more than the log: the closing summary, which comes last.
    ASSERT_EQ(out.size(), std::size(scanners) + 1) << r.out;
    EXPECT_EQ(Member(out.back(), "succeeded"), "2");
    EXPECT_EQ(Member(out.back(), "exit"), "10");
    const std::string sha = Sha256Sum(file);
    ASSERT_EQ(sha.size(), 64u);
    for (std::size_t i = 0; i < std::size(scanners); ++i) {
        const Scanner& s = scanners[i];
        SCOPED_TRACE(s.name);
        const std::string port = emulators[i]->Path();
        std::string record;
        // Records are looked up by port and not by position, since the scanners do not finish in
        // the order they were named.
        for (const auto& line : records)
            if (Member(line, "port") == port)
                record = line;
        ASSERT_FALSE(record.empty()) << logText;
        EXPECT_NE(std::find(out.begin(), out.end(), record), out.end()) << "--json holds the same record";
        EXPECT_EQ(Member(record, "outcome"), s.outcome) << record;
        EXPECT_EQ(Member(record, "exit"), std::to_string(s.exit)) << record;
        EXPECT_NE(Member(record, "reason").find(s.reason), std::string::npos) << record;
        EXPECT_EQ(Member(record, "sha256"), sha);
        EXPECT_EQ(Member(record, "resends"), s.resends);
        EXPECT_EQ(Member(record, "file"), file);
        EXPECT_FALSE(Member(record, "started").empty());
        if (s.exit != 4) {  // a silent scanner reports none
            EXPECT_EQ(Member(record, "product"), s.productId == 0xFFFFFFFF ? "FFFFFFFF" : "01020304") << record;
        }
        // Stop hands back the emulator's model. It comes before the flash is compared, so nothing
        // is still being written to it.
        auto& model = emulators[i]->Stop();
        if (s.exit == 0) {
            // Compares only the length of the image; flash beyond it is not looked at.
            EXPECT_TRUE(std::equal(image.begin(), image.end(), model.Flash().begin())) << "the flash holds the file";
            // Two spaces, the port and a colon is how the error output lists a failed scanner, so
            // the same text must be absent for a good one and present for a failed one.
            EXPECT_EQ(r.err.find("  " + port + ": "), std::string::npos) << "a good one is not among the failed";
        } else {
            EXPECT_NE(r.err.find("  " + port + ": "), std::string::npos) << "each failed port with its reason: " << r.err;
        }
    }
}

TEST(Station, AnUpgradeThatSaysNothingIsStoppedAtTheBound)
{
    // The healthy scanner shows that stopping the silent one leaves its neighbour's upgrade alone.
    EmulatorHarness good, silent({}, PlanOf({"silent:after=0"}));
    TempDir dir;
    const std::string file = dir.Write("image.krn", MakeImage(3000));
    const std::string log = dir.Path() + "/station.jsonl";
    const auto r = RunProcess(kFlash, {"station", "--no-wait", "--stall", "3", "--log", log, "-p", good.Path(), "-p", silent.Path(), file}, -1,
                              30000);
    EXPECT_EQ(r.exit, 10) << r.err;
    EXPECT_NE(r.out.find(silent.Path() + ": its upgrade said nothing for 3 s and was stopped"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(good.Path() + ": program successful!"), std::string::npos) << r.out;
    // A record of "hung" does not prove that the child is gone, so the process list is searched as
    // well.
    EXPECT_FALSE(UpgradeRunningOn(silent.Path()));
    // Ended at the bound, not left to run out its own identification (about 12 s on a silent port).
    std::ifstream in(log);
    int seen = 0;
    for (std::string line; std::getline(in, line);)
        if (Member(line, "port") == silent.Path()) {
            ++seen;
            EXPECT_EQ(Member(line, "outcome"), "hung");
            // The lower limit shows that the upgrade got its full 3 s; the upper one shows that
            // the station ended it, since the upgrade's own identification would have taken
            // longer.
            EXPECT_GE(std::stod(Member(line, "seconds")), 3.0) << line;
            EXPECT_LT(std::stod(Member(line, "seconds")), 8.0) << line;
        }
    // Without this count the test would pass with no record for the silent port, because the
    // checks in the loop would never run.
    EXPECT_EQ(seen, 1);
}

// The station's judgement of an upgrade's end, on children that are not kelmo_flash: success
// is only what both the exit status and the upgrade's own closing report say.
TEST(Station, SuccessIsWhatBothTheExitAndTheReportSay)
{
    // The exit here is the one the station settles on, not always the script's. A script that
    // exits 0 without a usable report is given 10, while one that reports success and then exits 7
    // keeps the 7 but counts as failed.
    struct Case {
        const char* name;
        const char* script;
        const char* outcome;
        int exit;
        const char* reason;
    } const cases[] = {
        {"exit 0 with a report of success", "echo '{\"outcome\":\"success\",\"exit\":0}'; exit 0", "success", 0, ""},
        {"exit 0 without a closing report", "echo '{\"event\":\"progress\",\"phase\":\"writing\",\"done\":512,\"total\":1024}'; exit 0",
         "failed", 10, "ended without an outcome"},
        {"a report of success and exit 7", "echo '{\"outcome\":\"success\",\"exit\":0}'; exit 7", "failed", 7, "exited 7"},
        {"a report cut short", "printf '{\"outcome\":\"succ'; exit 0", "failed", 10, "ended without an outcome"},
        {"its own failure", "echo 'kelmo_flash: no scanner answered' >&2; echo '{\"outcome\":\"no_device\",\"exit\":4}'; exit 4",
         "no_device", 4, "no scanner answered"},
    };
    // Counts how often the station announces an end, so that an end told twice or not at all is
    // caught.
    class Ends : public StationView {
    public:
        void Ended(const ScannerRun&) override { ++count; }
        int count = 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string program = dir.Path() + "/upgrade";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before it is made executable and started.
        std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        Ends view;
        StationSetup setup;
        setup.program = program;
        // This image is never created. The scripts ignore their arguments, so only the station's
        // judgement is under test.
        setup.file = dir.Path() + "/image.krn";
        setup.log = dir.Path() + "/station.jsonl";
        Station station(setup, view);
        std::string error;
        ASSERT_TRUE(station.OpenRecords(error)) << error;
        station.Start("/dev/kelmo-test-port", {});
        // At most 100 rounds of 100 ms, about 10 s. A child that never ends makes the checks below
        // fail instead of hanging the test.
        for (int i = 0; i < 100 && station.Counts().running > 0; ++i)
            station.Pump(std::chrono::milliseconds(100));
        ASSERT_EQ(view.count, 1);
        const ScannerRun& run = *station.Runs().front();
        EXPECT_EQ(run.outcome, c.outcome);
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_NE(run.reason.find(c.reason), std::string::npos) << run.reason;
        EXPECT_EQ(station.Counts().succeeded, c.exit == 0 ? 1 : 0);
        std::ifstream in(dir.Path() + "/station.jsonl");
        std::string record;
        // The first line of the log must agree with the run held in memory, so the verdict is
        // checked in both places.
        std::getline(in, record);
        EXPECT_EQ(Member(record, "outcome"), c.outcome) << record;
        EXPECT_EQ(Member(record, "exit"), std::to_string(c.exit)) << record;
    }
}

// A kill, not a crash signal: sanitizer builds catch those and exit instead.
TEST(Station, AnUpgradeKilledIsThatScannersFailureAlone)
{
    // The line is paced so that there is time to hit the upgrade while it works. 20000 bytes are
    // 160000 bits, which take at least 1.4 s at 115200 bits a second; the kill comes about 0.5 s
    // after the process is seen.
    const emu::LineTiming paced{115200, 0, 0};
    EmulatorHarness doomed({}, emu::FaultPlan(), paced), good({}, emu::FaultPlan(), paced);
    TempDir dir;
    const auto image = MakeImage(20000);
    const std::string file = dir.Write("image.krn", image);
    // RunProcess does not return until the station ends, so the kill has to come from another
    // thread. It looks for the upgrade up to 100 times, 50 ms apart, and then gives it half a
    // second to get going.
    std::thread killer([&] {
        for (int i = 0; i < 100 && !UpgradeRunningOn(doomed.Path()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Uses the same pattern as UpgradeRunningOn, including the space after the port, so that
        // only the doomed scanner's upgrade is hit and not the station or the other upgrade.
        std::system(("pkill -KILL -f '[k]elmo_flash write -p " + doomed.Path() + " '").c_str());
    });
    const auto r = RunProcess(kFlash, {"station", "--no-wait", "-p", doomed.Path(), "-p", good.Path(), file}, -1, 30000);
    // Joined before the checks: destroying a thread that is still joinable ends the whole program,
    // and the lambda refers to locals of this test.
    killer.join();
    EXPECT_EQ(r.exit, 10) << r.err;
    // 137 is 128 + 9, the shell's way of writing a death by signal 9.
    EXPECT_NE(r.out.find(doomed.Path() + ": failed (exit 137): its upgrade was killed (signal 9)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(good.Path() + ": program successful!"), std::string::npos) << r.out;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), good.Stop().Flash().begin()));
}

TEST(Station, InterruptedStopsEveryUpgradeAtItsNextBlock)
{
    // Pacing and a large image keep both upgrades busy when the interrupt arrives.
    const emu::LineTiming paced{115200, 0, 0};
    EmulatorHarness a({}, emu::FaultPlan(), paced), b({}, emu::FaultPlan(), paced);
    TempDir dir;
    const std::string file = dir.Write("image.krn", MakeImage(60000));
    const std::string log = dir.Path() + "/log.jsonl";
    // The 1500 is where other calls pass -1; it has the station interrupted part of the way
    // through.
    const auto r = RunProcess(kFlash, {"station", "--no-wait", "-p", a.Path(), "-p", b.Path(), "--log", log, file}, 1500, 30000);
    // 130 is 128 + 2, the usual code after SIGINT.
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_FALSE(UpgradeRunningOn(a.Path()));
    EXPECT_FALSE(UpgradeRunningOn(b.Path()));
    std::ifstream in(log);
    std::string line;
    int stopped = 0;
    // Adds 1 for each line whose outcome is "stopped", so both upgrades need a record of their
    // own.
    while (std::getline(in, line))
        stopped += Member(line, "outcome") == "stopped";
    EXPECT_EQ(stopped, 2);
    for (EmulatorHarness* e : {&a, &b}) {
        const auto written = e->Stop().Stats().blocksWritten;
        // More than 0 shows the interrupt came during the writing, not before it. Fewer than 118
        // shows that neither upgrade simply ran to its end.
        EXPECT_GT(written, 0);
        EXPECT_LT(written, 118) << "stopped before the end";
    }
}

// The emulator is shared by the whole table and checked once at the end, so a block written in any
// of the cases fails the test.
TEST(Station, RefusesWhatItCannotUseBeforeStartingAnything)
{
    EmulatorHarness emulator;
    TempDir dir;
    const std::string file = dir.Write("image.krn", MakeImage(3000));
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* reason;
    };
    // The exit codes sort the refusals: 1 for a command that does not make sense, 2 for a file
    // that cannot be read or written, and 3 for a port that is not there.
    const Case cases[] = {
        {{"station", file}, 1, "name the scanners"},
        {{"station", "--watch", "-p", emulator.Path(), file}, 1, "it needs --match"},
        {{"station", "-p", emulator.Path(), "-p", emulator.Path(), file}, 1, "is named twice"},
        {{"station", "--match", "usb:12", file}, 1, "is not usb:VID:PID"},
        {{"station", "--match", "usb:1a86:7523", file}, 3, "no USB serial port matches usb:1a86:7523"},
        // A port that is not there is the port's fault, as for write.
        {{"station", "-p", "usb:1a86:7523", file}, 3, "no USB serial port matches usb:1a86:7523"},
        {{"station", "-p", "99", file}, 3, "there is no port 99"},
        {{"station", "-p", emulator.Path(), dir.Path() + "/missing.krn"}, 2, "was not found"},
        {{"station", "-p", emulator.Path(), "--log", dir.Path() + "/no/such/folder/log", file}, 2, "cannot write the record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto r = RunProcess(kFlash, c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    EXPECT_EQ(emulator.Stop().Stats().blocksWritten, 0);
}

std::vector<std::string> RecordsOf(const std::string& path)
{
    // A file that is missing gives an empty list and no error, so callers compare the size before
    // they index into it.
    std::ifstream in(path);
    return LinesOf(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

std::string RecordOf(const std::vector<std::string>& records, const std::string& label, int attempt)
{
    // Returns the first record that has both the label and the attempt, or an empty string.
    // Attempts are compared as text because Member returns text.
    for (const auto& r : records)
        if (Member(r, "label") == label && Member(r, "attempt") == std::to_string(attempt))
            return r;
    return {};
}

// The engineer's release on a bench of three labelled sockets: one scanner fails its first
// attempt and passes on its automatic retry; every record names the job and the bytes written,
// and the CSV holds the same records as the JSON lines.
TEST(StationJob, LabelledSocketsRetriesAndRecordsInBothForms)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    // 100 refusals of one block fail an attempt (link lost); the rule is spent by then.
    EmulatorHarness a, b({}, PlanOf({"refuse:block=2,count=100"})), c;
    TempDir dir;
    const auto image = MakeImage(20000);
    dir.Write("k7-2.31.krn", image);
    const std::string sha = Sha256Sum(dir.Path() + "/k7-2.31.krn");
    // Ports and labels are matched by position, so the emulator that refuses sits in socket A2.
    // The last argument adds a key to the job and allows one automatic retry.
    const std::string job = WriteJob(dir, "k7-2.31.krn", sha, {a.Path(), b.Path(), c.Path()}, {"A1", "A2", "A3"}, "\"retries\": 1");
    const std::string log = dir.Path() + "/shift.jsonl", csv = dir.Path() + "/shift.csv";
    const auto r = RunProcess(kFlash, {"station", "--job", job, "--operator", "Ana", "--no-wait", "--json", "--log", log, "--csv", csv});
    EXPECT_EQ(r.exit, 0) << r.err;
    const auto records = RecordsOf(log);
    // Three first attempts and one retry of A2. The failed attempt keeps its record; the retry
    // does not replace it.
    ASSERT_EQ(records.size(), 4u) << r.out;
    const std::string jobSha = Sha256Sum(job);
    // Only the first element names the tuple type; the braced ones after it are converted to it.
    // A2 appears twice, once for the refused attempt and once for the retry that passed.
    for (const auto& [label, attempt, outcome] : {std::tuple{"A1", 1, "success"}, {"A2", 1, "block_refused"}, {"A2", 2, "success"}, {"A3", 1, "success"}}) {
        const std::string record = RecordOf(records, label, attempt);
        ASSERT_FALSE(record.empty()) << label << " attempt " << attempt;
        EXPECT_EQ(Member(record, "outcome"), outcome) << record;
        EXPECT_EQ(Member(record, "station"), "Line 3 / bench 2");
        EXPECT_EQ(Member(record, "release"), "K7 software 2.31");
        EXPECT_EQ(Member(record, "operator"), "Ana");
        EXPECT_EQ(Member(record, "sha256"), sha);
        // The job is identified by the hash of the job file itself, a different value from the
        // hash of the image checked just before.
        EXPECT_EQ(Member(record, "job"), jobSha);
    }
    for (EmulatorHarness* e : {&a, &b, &c})
        EXPECT_TRUE(std::equal(image.begin(), image.end(), e->Stop().Flash().begin()));
    // Success is counted by scanner and not by attempt: 3 succeeded in 4 attempts, and the station
    // exits 0 although one attempt failed. Two of the three passed first time, 2 / 3 = 0.666...,
    // so the check on "0.66" holds however the last digit is rounded.
    const std::string summary = LinesOf(r.out).back();
    EXPECT_EQ(Member(summary, "succeeded"), "3") << summary;
    EXPECT_EQ(Member(summary, "attempts"), "4") << summary;
    EXPECT_NE(Member(summary, "first_pass_yield").find("0.66"), std::string::npos) << summary;

    // The CSV, read by another program's parser, holds the same records as the JSON lines.
    const std::string compare =
        "import csv, json, sys\n"
        "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
        "recs = [json.loads(l) for l in open(sys.argv[2])]\n"
        "text = lambda v: v if isinstance(v, str) else json.dumps(v)\n"
        "sys.exit(0 if len(rows) == len(recs) and all(r == {k: text(v) for k, v in j.items()} for r, j in zip(rows, recs)) else 1)\n";
    // CSV has only text, so the script turns the JSON values that are not strings back into text
    // before comparing: 1 becomes "1". Rows are paired by position, so the two files must also
    // agree in order and in number.
    std::ofstream(dir.Path() + "/compare.py") << compare;
    EXPECT_EQ(std::system(("python3 '" + dir.Path() + "/compare.py' '" + csv + "' '" + log + "'").c_str()), 0);
}

// A job that does not hold together is refused before any port is opened.
TEST(StationJob, RefusedBeforeAnyPortOpens)
{
    EmulatorHarness emulator;
    TempDir dir;
    dir.Write("image.krn", MakeImage(3000));
    const std::string sha = Sha256Sum(dir.Path() + "/image.krn");
    struct Case {
        const char* name;
        std::string job;  // the job's text, or "" for one written by WriteJob with the hash below
        std::string sha;
        int exit;
        const char* reason;
    } const cases[] = {
        {"the file does not match its hash", "", std::string(64, '0'), 2, "is not the release: its SHA-256 is " },
        {"the file is missing", "{\"station\": \"s1\", \"file\": \"gone.krn\", \"sha256\": \"" + sha + "\", \"ports\": [\"x\"]}", "", 2, "was not found"},
        {"no hash", "{\"station\": \"s1\", \"file\": \"image.krn\", \"ports\": [\"x\"]}", "", 1, "\"sha256\" is required"},
        {"not JSON", "{\n  \"file\": \"image.krn\",\n  oops\n}", "", 1, "line 3: not JSON"},
        {"no scanners", "{\"station\": \"s1\", \"file\": \"image.krn\", \"sha256\": \"" + sha + "\"}", "", 1, "name the scanners"},
        {"one label on two sockets", "{\"station\": \"s1\", \"file\": \"image.krn\", \"sha256\": \"" + sha + "\", \"ports\": [\"" + emulator.Path() +
             "\"],\n \"slots\": {\"1-1\": \"X_3\",\n  \"1-2\": \"X\",\n  \"1-3\": \"X\"}}", "", 1,
         "line 4: slots 1-2 and 1-3 are both labelled \"X\""},
        {"retries past 32 bits", "{\"station\": \"s1\", \"file\": \"image.krn\", \"sha256\": \"" + sha + "\", \"ports\": [\"x\"],\n \"retries\": 4294967297}", "",
         1, "line 2: \"retries\" is a whole number from 0 to 10"},
        {"retries wrapped from below", "{\"station\": \"s1\", \"file\": \"image.krn\", \"sha256\": \"" + sha + "\", \"ports\": [\"x\"],\n\n \"retries\": -4294967295}",
         "", 1, "line 3: \"retries\""},
        {"retries as a fraction", "{\"station\": \"s1\", \"file\": \"image.krn\", \"sha256\": \"" + sha + "\", \"ports\": [\"x\"], \"retries\": 1.5}", "", 1,
         "a whole number from 0 to 10"},
        // A typo would leave its default in place and flash every scanner with it.
        {"a misspelt key", "{\"station\": \"s1\", \"file\": \"image.krn\", \"sha256\": \"" + sha + "\", \"ports\": [\"x\"],\n \"retires\": 1}", "", 1,
         "line 2: \"retires\" is not a job key: did you mean \"retries\"?"},
        {"a key in the wrong case", "{\"Station\": \"s1\",\n \"file\": \"image.krn\", \"sha256\": \"" + sha + "\", \"ports\": [\"x\"]}", "", 1,
         "line 1: \"Station\" is not a job key: did you mean \"station\"?"},
        {"a key like none", "{\"station\": \"s1\", \"file\": \"image.krn\", \"sha256\": \"" + sha + "\", \"ports\": [\"x\"],\n\n \"colour\": 1}", "",
         1, "line 3: \"colour\" is not a job key: a job has file, sha256, release, station"},
        {"a shift time that is none", "{\"station\": \"s1\", \"file\": \"image.krn\", \"sha256\": \"" + sha + "\", \"ports\": [\"x\"],\n \"shift_times\": [\"06:00\", \"25:00\"]}",
         "", 1, "line 2: \"shift_times\" is a list of local times \"HH:MM\""},
        {"no station", "{\"file\": \"image.krn\", \"sha256\": \"" + sha + "\", \"ports\": [\"x\"]}", "", 1, "\"station\" is required"},
    };
    // The two retries values beyond 32 bits are chosen to look harmless once cut down: 4294967297
    // is 2^32 + 1 and -4294967295 is -2^32 + 1, so both would become 1, which lies within 0 to 10.
    // They are refused only if the range is checked before the value is narrowed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is reused, and each text written here replaces the one before it.
        std::string job = dir.Path() + "/job.json";
        if (c.job.empty())
            job = WriteJob(dir, "image.krn", c.sha, {emulator.Path()}, {"A1"});
        else
            std::ofstream(job) << c.job;
        const auto r = RunProcess(kFlash, {"station", "--job", job, "--no-wait"});
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    // On Linux a folder can be opened like a file and only reading from it fails, so a check of
    // the open alone would miss this case.
    const auto folder = RunProcess(kFlash, {"station", "--job", dir.Path(), "--no-wait"});
    EXPECT_EQ(folder.exit, 1) << "a folder named as the job: " << folder.err;
    EXPECT_NE(folder.err.find("cannot read the job " + dir.Path()), std::string::npos) << folder.err;
    // One emulator serves all the cases above, and not a single packet may have reached it, not
    // even one that only asks which scanner is there.
    EXPECT_TRUE(emulator.Stop().Stats().packets.empty()) << "a port was opened";
}

// The station's controls as the console calls them, on real upgrades: stop one socket of three,
// start the failed ones again, and a file replaced under the station is never written.
class Recorder : public StationView {
public:
    // Keeps "label:outcome" in the order the upgrades end. For a port without a slot the label is
    // the port's path.
    void Ended(const ScannerRun& run) override { ended.push_back(run.label + ":" + run.outcome); }
    void Notice(const std::string& text) override { notices.push_back(text); }
    std::vector<std::string> ended, notices;
};

void PumpUntil(Station& station, const std::function<bool()>& done, int seconds = 60)
{
    // The condition is tested before each round, so nothing is pumped when it already holds. 60 s
    // means 600 rounds of 100 ms. Running out of time is not reported here; the caller's next
    // check has to notice it.
    for (int i = 0; i < seconds * 10 && !done(); ++i)
        station.Pump(std::chrono::milliseconds(100));
}

TEST(StationControl, StopOneSocketThenRetryTheFailedOnes)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    const emu::LineTiming paced{115200, 0, 0};
    // Three scanners are paced so that A2 is still writing when the stop is sent. The fourth needs
    // no pacing, as its product does not match the image and its upgrade ends early.
    EmulatorHarness a({}, emu::FaultPlan(), paced), b({}, emu::FaultPlan(), paced), c({}, emu::FaultPlan(), paced);
    emu::DeviceConfig other;
    other.productId = 0x01020304;
    EmulatorHarness d(other);
    TempDir dir;
    const auto image = MakeImage(30000);
    StationSetup setup;
    setup.program = kFlash;
    setup.file = dir.Write("image.krn", image);
    setup.noWait = true;
    // One automatic retry is allowed on purpose: the test shows that neither a stopped upgrade nor
    // a mismatch uses it.
    setup.retries = 1;
    setup.slots = {{a.Path(), "A1"}, {b.Path(), "A2"}, {c.Path(), "A3"}, {d.Path(), "A4"}};
    // Fixes the order of Sockets(), so that index 1 is A2 below.
    setup.slotOrder = {a.Path(), b.Path(), c.Path(), d.Path()};
    setup.log = dir.Path() + "/records.jsonl";
    Recorder view;
    Station station(setup, view);
    std::string error;
    ASSERT_TRUE(station.OpenRecords(error)) << error;
    // The sockets come from the slots and exist before a port is started; until then their state
    // is "empty".
    ASSERT_EQ(station.Sockets().size(), 4u);
    EXPECT_EQ(station.Sockets()[1].State(station.Runs()), "empty");
    for (EmulatorHarness* e : {&a, &b, &c, &d})
        station.Start(e->Path(), {});
    // The size is tested first because Runs()[1] does not exist until the second start. Runs
    // follow the order of the Start calls, so index 1 is A2.
    PumpUntil(station, [&] { return station.Runs().size() >= 4 && station.Runs()[1]->phase == "writing"; });
    // The three answers differ: Taken for a running socket, Unknown for an id that no socket has,
    // and NotNow for a known socket that cannot do this at the moment.
    EXPECT_EQ(station.StopSocket("A2"), Station::Control::Taken);
    EXPECT_EQ(station.StopSocket("A9"), Station::Control::Unknown);
    EXPECT_EQ(station.RetrySocket("A1"), Station::Control::NotNow) << "still running";
    PumpUntil(station, [&] { return station.Counts().running == 0; });
    // The order in which the upgrades end depends on timing, so the list is sorted before it is
    // compared.
    std::sort(view.ended.begin(), view.ended.end());
    EXPECT_EQ(view.ended, (std::vector<std::string>{"A1:success", "A2:stopped", "A3:success", "A4:mismatch"}));

    StationCounts counts = station.Counts();
    EXPECT_EQ(counts.attempts, 4) << "neither the stopped one nor the other product was retried by itself";
    EXPECT_EQ(counts.succeeded, 2);
    EXPECT_EQ(counts.failed, 2);
    // Two of four sockets passed at the first attempt: 2 / 4 = 0.5.
    EXPECT_DOUBLE_EQ(counts.firstPassYield, 0.5);

    // Start the failed ones again: the stopped one passes, the other product fails once more.
    EXPECT_EQ(station.RetryFailed(), 2);
    PumpUntil(station, [&] { return station.Counts().running == 0; });
    counts = station.Counts();
    // Four first attempts and two retries make 6, but succeeded and failed still add up to the 4
    // sockets, because a socket counts by its latest attempt. A2 moves from failed to succeeded.
    EXPECT_EQ(counts.attempts, 6);
    EXPECT_EQ(counts.succeeded, 3);
    EXPECT_EQ(counts.failed, 1);
    // The yield stays at 2 / 4 although three sockets have now passed: a pass on a retry does not
    // raise it.
    EXPECT_DOUBLE_EQ(counts.firstPassYield, 2.0 / 4);
    EXPECT_GT(counts.perHour, 0);
    EXPECT_EQ(station.Runs().back()->attempt, 2);
    for (EmulatorHarness* e : {&a, &b, &c})
        EXPECT_TRUE(std::equal(image.begin(), image.end(), e->Stop().Flash().begin()));
    // One record for each attempt, with the failed ones kept.
    EXPECT_EQ(RecordsOf(setup.log).size(), 6u);
}

TEST(StationControl, AFileReplacedUnderTheStationIsNeverWritten)
{
    EmulatorHarness emulator;
    TempDir dir;
    StationSetup setup;
    setup.program = kFlash;
    setup.file = dir.Write("image.krn", MakeImage(6000));
    // The hash is taken while the original file is still in place; the order matters, since the
    // file is overwritten a few lines below.
    setup.expectSha256 = Sha256Sum(setup.file);
    setup.noWait = true;
    // Two retries are allowed, yet one record is expected: trying again cannot help while the file
    // itself is wrong.
    setup.retries = 2;
    setup.log = dir.Path() + "/records.jsonl";
    // Replaced after the job was checked, before the scanner was plugged in.
    const auto replacement = MakeImage(6000, 0x0A0B0C0E);
    // Same path and same size, with only the second argument of MakeImage changed, so neither the
    // name nor the length gives the replacement away.
    dir.Write("image.krn", replacement);
    Recorder view;
    Station station(setup, view);
    std::string error;
    ASSERT_TRUE(station.OpenRecords(error)) << error;
    station.Start(emulator.Path(), {});
    PumpUntil(station, [&] { return station.Counts().running == 0; });
    EXPECT_EQ(view.ended, std::vector<std::string>{emulator.Path() + ":file_changed"});
    EXPECT_EQ(emulator.Stop().Stats().blocksWritten, 0) << "the scanner was written";
    const auto records = RecordsOf(setup.log);
    ASSERT_EQ(records.size(), 1u) << "never retried";
    // By now the path holds the replacement, so this hash is the new one and not the one in
    // expectSha256.
    EXPECT_EQ(Member(records[0], "sha256"), Sha256Sum(setup.file)) << "the record names the bytes the upgrade loaded";
    EXPECT_NE(Member(records[0], "reason").find("is not the release"), std::string::npos) << records[0];
}

// Without a job nothing holds the file to a hash: the station says when its scanners got
// different bytes, and each record names the bytes its scanner got.
TEST(StationControl, ScannersGivenDifferentBytesAreTold)
{
    EmulatorHarness first, second;
    TempDir dir;
    // Neither expectSha256 nor a log is set, so the comparison rests on the runs held in memory.
    StationSetup setup;
    setup.program = kFlash;
    setup.file = dir.Write("image.krn", MakeImage(6000));
    setup.noWait = true;
    Recorder view;
    Station station(setup, view);
    station.Start(first.Path(), {});
    PumpUntil(station, [&] { return station.Counts().running == 0; });
    // The first upgrade has ended by now, so this is the hash of the bytes it was given. It has to
    // be taken before the next line overwrites the file.
    const std::string before = Sha256Sum(setup.file);
    dir.Write("image.krn", MakeImage(6000, 0x0A0B0C0E));
    // Guards the test itself: with equal hashes the checks below would prove nothing.
    ASSERT_NE(Sha256Sum(setup.file), before);
    station.Start(second.Path(), {});
    PumpUntil(station, [&] { return station.Counts().running == 0; });
    ASSERT_EQ(station.Runs().size(), 2u);
    EXPECT_EQ(station.Runs()[0]->sha256, before);
    EXPECT_EQ(station.Runs()[1]->sha256, Sha256Sum(setup.file));
    // Exactly one notice, given because of the second scanner; the first had nothing to differ
    // from.
    ASSERT_EQ(view.notices.size(), 1u);
    EXPECT_NE(view.notices[0].find("changed while the station ran"), std::string::npos) << view.notices[0];
}

// Records through a FIFO, to a reader that keeps reading and to one that reads one line and
// goes: nothing blocks, nothing that arrived is reported lost, and a lost one is told.
TEST(StationRecords, ThroughAFifo)
{
    // cat takes both records and the station exits 0. head leaves after one line, so the second
    // record is lost and the station exits 10, although both scanners were upgraded.
    struct Case {
        const char* reader;
        int exit;
        std::size_t lines;
    } const cases[] = {{"cat", 0, 2}, {"head -n 1", 10, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        EmulatorHarness a, b({}, emu::FaultPlan(), emu::LineTiming{115200, 0, 0});
        TempDir dir;
        const std::string fifo = dir.Path() + "/records", got = dir.Path() + "/got";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // popen returns at once. The shell behind it then waits in opening the FIFO until the
        // station opens the other end for writing, so the reader has to be started first.
        std::FILE* reader = popen((std::string(c.reader) + " < '" + fifo + "' > '" + got + "'").c_str(), "r");
        ASSERT_NE(reader, nullptr);
        const std::string file = dir.Write("image.krn", MakeImage(12000));
        // The second scanner ends well after the first, so that a reader of one line is gone by then.
        const auto r = RunProcess(kFlash, {"station", "--no-wait", "--log", fifo, "-p", a.Path(), "-p", b.Path(), file}, -1, 60000);
        // pclose waits for the reader to finish; without it the file it writes could still be
        // incomplete when its lines are counted.
        pclose(reader);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        EXPECT_EQ(RecordsOf(got).size(), c.lines);
        if (c.exit == 10) {
            // Writing to a FIFO whose reader has gone raises SIGPIPE, which by default ends the
            // process. That this message is printed shows the station outlived it.
            EXPECT_NE(r.out.find("could not be written to " + fifo), std::string::npos) << r.out;
        }
    }
}

// A terminal closed or an ssh session dropped: the station stops in order and writes every record.
TEST(StationRecords, HangUpStopsInOrder)
{
    // Paced, and with a large image, so that both upgrades are still at work when the signal
    // comes.
    const emu::LineTiming paced{115200, 0, 0};
    EmulatorHarness a({}, emu::FaultPlan(), paced), b({}, emu::FaultPlan(), paced);
    TempDir dir;
    const std::string file = dir.Write("image.krn", MakeImage(40000)), log = dir.Path() + "/records.jsonl";
    // By default SIGHUP ends a process on the spot, which would leave no records. The two
    // "stopped" records below show that it is handled.
    const auto r = RunProcess(kFlash, {"station", "--no-wait", "--log", log, "-p", a.Path(), "-p", b.Path(), file},
                              std::vector<TimedSignal>{{SIGHUP, 1500, {}}});
    // The same 130 as after an interrupt, not the 129 that 128 + 1 would give for SIGHUP: the
    // station uses one code for having been stopped.
    EXPECT_EQ(r.exit, 130) << r.err;
    const auto records = RecordsOf(log);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records)
        EXPECT_EQ(Member(record, "outcome"), "stopped") << record;
    EXPECT_FALSE(UpgradeRunningOn(a.Path()));
    EXPECT_FALSE(UpgradeRunningOn(b.Path()));
}

}  // namespace

namespace {

// What the process holds open now.
int OpenDescriptors()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        // Leaves out "." and "..", the two entries that are not descriptors.
        while (const dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
    }
    // opendir holds a descriptor of its own while the folder is read, and that one is in the list
    // too.
    return n - 1;  // the folder being read
}

// A station of one socket whose upgrades are a script: as many attempts as wanted, quickly.
struct ScriptedStation {
    // The program and file in extra are overwritten below; its other settings, such as a log, are
    // kept. The records are not opened here, so a test that sets a log calls OpenRecords itself
    // before the first attempt.
    explicit ScriptedStation(const std::string& script, StationSetup extra = {}) : setup(std::move(extra))
    {
        const std::string program = dir.Path() + "/upgrade";
        std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
        chmod(program.c_str(), 0755);
        setup.program = program;
        setup.file = dir.Path() + "/image.krn";
        // Built last, once the setup names the script.
        station = std::make_unique<Station>(setup, view);
    }
    // One more attempt at the socket, to its end.
    void Attempt()
    {
        // The first attempt starts the port, which gives the station its one socket; later ones
        // retry that socket by its id. Each attempt is pumped to its end because a socket that is
        // still running refuses a retry.
        if (station->Runs().empty())
            station->Start("/dev/kelmo-test-port", {});
        else
            station->RetrySocket(station->Sockets().front().id);
        PumpUntil(*station, [&] { return station->Counts().running == 0; });
    }
    // Members are destroyed in reverse order, so the station goes first, while the view it reports
    // to and the folder with its script still exist. Keep it declared last.
    TempDir dir;
    StationSetup setup;
    Recorder view;
    std::unique_ptr<Station> station;
};

}  // namespace

// A shift retries one socket again and again: an attempt leaves no descriptor behind, and a
// child holds nothing of the station's (a socket opened without close-on-exec, say).
TEST(StationShift, AnAttemptLeavesNoDescriptorAndAChildHoldsOnlyItsOwn)
{
    ScriptedStation scripted("echo '{\"outcome\":\"success\",\"exit\":0}'");
    // One attempt comes before the count, so that what the station opens once and keeps is not
    // mistaken for a leak.
    scripted.Attempt();
    const int before = OpenDescriptors();
    for (int i = 0; i < 20; ++i)
        scripted.Attempt();
    // The attempt before the count and the 20 after it. This shows the retries really ran, without
    // which an unchanged number of descriptors would mean nothing.
    EXPECT_EQ(scripted.station->Runs().size(), 21u);
    EXPECT_EQ(OpenDescriptors(), before) << "descriptors after 20 more attempts";

    // Opened without SOCK_CLOEXEC, so an ordinary fork and exec would pass it on to the child.
    const int inherited = socket(AF_INET, SOCK_STREAM, 0);  // as a library opens one: inheritable
    ASSERT_GE(inherited, 0);
    ChildProcess child;
    std::string held, error;
    std::mutex mutex;
    // The cd resolves /proc/self to the shell, and echo is built into it, so the list shows the
    // shell's own descriptors. The mutex guards the text in case the callback runs on another
    // thread.
    ASSERT_TRUE(child.Start("/bin/sh", {"-c", "cd /proc/self/fd && echo *"}, [&](bool fromStderr, std::string line, bool eof) {
        std::lock_guard lock(mutex);
        if (!fromStderr && !eof)
            held += line;
    }, error)) << error;
    // Waits for the child before its text is compared, so that the output is complete.
    child.Wait();
    close(inherited);
    // The folder takes the lowest free number, 3. A descriptor that leaked from the station would
    // add another number to the list.
    EXPECT_EQ(held, "0 1 2 3") << "the child's descriptors: its three streams and the folder being listed";
}

// Labels that read alike as a path, or that end as another's suffix, still give each socket an
// id of its own: a control sent to one never reaches another.
TEST(StationControl, SocketIdsAreUniqueWhateverTheLabels)
{
    StationSetup setup;
    // The labels are built to collide. The second "X" gets the id X_2, so the last socket, whose
    // label really is X_2, has to become X_2_2. "A 1" and "A_1" differ only by a character that
    // may be replaced in an id.
    setup.slots = {{"1-1", "X_3"}, {"1-2", "X"}, {"1-3", "X"}, {"1-4", "A 1"}, {"1-5", "A_1"}, {"1-6", "X_2"}};
    setup.slotOrder = {"1-1", "1-2", "1-3", "1-4", "1-5", "1-6"};
    Recorder view;
    Station station(setup, view);
    // A set drops repeats, so six entries mean six different ids.
    std::set<std::string> ids;
    for (const Socket& s : station.Sockets())
        ids.insert(s.id);
    EXPECT_EQ(ids.size(), 6u);
    // Nothing is running, so NotNow is the right answer for a socket that exists; an id that led
    // nowhere would give Unknown.
    for (const Socket& s : station.Sockets())
        EXPECT_EQ(station.StopSocket(s.id), Station::Control::NotNow) << s.id << " reaches a socket";
    EXPECT_EQ(station.Sockets()[2].id, "X_2");
    EXPECT_EQ(station.Sockets()[5].id, "X_2_2");
}

// A record is whole or absent: a disk that fills mid-record leaves no torn line glued to the
// next, and both forms stay readable by a standard reader.
TEST(StationRecords, AFullDiskLeavesNoTornRecord)
{
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error that the sink can report.
    std::signal(SIGXFSZ, SIG_IGN);  // the limit below stands in for a full disk
    for (const auto form : {RecordSink::Form::JsonLines, RecordSink::Form::Csv}) {
        const bool csv = form == RecordSink::Form::Csv;
        SCOPED_TRACE(csv ? "csv" : "json lines");
        TempDir dir;
        const std::string path = dir.Path() + (csv ? "/records.csv" : "/records.jsonl");
        RecordSink sink(path, form);
        std::string error;
        ASSERT_TRUE(sink.Open(error)) << error;
        // The reason alone is over 300 characters, more than the 200 bytes of room left later, so
        // a record cannot fit whole. Its comma and quotes also make both formats escape or quote
        // it.
        const auto record = [](int attempt) {
            nlohmann::ordered_json r;
            r["attempt"] = attempt;
            r["serial"] = "KS" + std::to_string(attempt);
            r["reason"] = std::string(300, 'r') + ", \"quoted\"";
            r["exit"] = -1;
            return r;
        };
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(sink.Append(record(i)));
        // The size is measured after three good records, which gives the limit a known starting
        // point.
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit full = saved;
        // Only the soft limit is lowered. The hard one stays as it was, so the saved value can be
        // put back afterwards.
        full.rlim_cur = static_cast<rlim_t>(st.st_size) + 200;  // room for part of one record
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
        // The results are stored and checked only after the limit is lifted, because it applies to
        // every file this process writes, which can include the test's own output.
        const bool fourth = sink.Append(record(4));
        // Tried while the disk is still full, right after the fourth failed, to show that a
        // repeated failure adds no fragment either.
        const bool fifth = sink.Append(record(5));
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(fourth);
        EXPECT_FALSE(fifth);
        // This is where a torn record would show: a piece left over from the fourth would be
        // joined to the start of the sixth.
        ASSERT_TRUE(sink.Append(record(6))) << "room again";
        // The CSV reader insists that its rows have the same number of fields and skips the header
        // row; the JSON reader fails on any line that does not parse. Both print the attempt
        // numbers they find.
        const std::string reader =
            csv ? "import csv,sys; rows=list(csv.reader(open(sys.argv[1], newline=''))); "
                  "assert all(len(r) == len(rows[0]) for r in rows), rows; print(' '.join(r[0] for r in rows[1:]))"
                : "import json,sys; print(' '.join(str(json.loads(l)['attempt']) for l in open(sys.argv[1])))";
        const auto r = RunProcess("/usr/bin/python3", {"-c", reader, path});
        EXPECT_EQ(r.exit, 0) << r.err;
        // 4 and 5 are missing altogether, and 6 follows 3 directly.
        EXPECT_EQ(r.out, "1 2 3 6\n") << "the attempts a standard reader finds";
    }
    std::signal(SIGXFSZ, SIG_DFL);
}

// A spreadsheet opening the records never runs a formula a device or a reason carries, and
// never sees a raw control byte; JSON keeps the exact text.
TEST(StationRecords, ASpreadsheetSeesTextNeverAFormula)
{
    // The apostrophe in front makes a spreadsheet take the cell as text, and control bytes are
    // spelled out, such as \x1b. The type decides and not the first character: the string "-2+3"
    // gets an apostrophe, the number -1 does not.
    const struct {
        nlohmann::ordered_json value;
        const char* field;
    } cases[] = {
        {"=cmd|' /C calc'!A0\x1b[2J", "\"'=cmd|' /C calc'!A0\\x1b[2J\""},
        {"+1+1", "\"'+1+1\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\\x09x\""},
        {"\rx", "\"'\\x0dx\""},
        {"KS0001", "KS0001"},
        {"a, b", "\"a, b\""},
        {-1, "-1"},  // a number is no formula
    };
    for (const auto& c : cases) {
        nlohmann::ordered_json record;
        record["serial"] = c.value;
        // The expected text is the row alone, with no header line, ending in CR LF.
        EXPECT_EQ(CsvRow(record, false), std::string(c.field) + "\r\n") << c.value.dump();
    }
    nlohmann::ordered_json record;
    record["serial"] = "=1\x1b";
    EXPECT_EQ(JsonLine(record), "{\"serial\":\"=1\\u001b\"}");
}

// A FIFO reader that stops reading never stops the line: each record it cannot take within
// the bound is counted lost, told, and the station goes on.
TEST(StationRecords, AReaderThatStopsReadingCostsABoundedWait)
{
    TempDir dir;
    const std::string fifo = dir.Path() + "/records";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer, which this thread only starts later.
    // It also lets the read loop at the end stop when the pipe is empty while the station still
    // holds it open.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETPIPE_SZ, 4096);  // a page: full after a few records
    StationSetup setup;
    setup.log = fifo;
    ScriptedStation scripted("echo '{\"outcome\":\"success\",\"exit\":0}'", setup);
    std::string error;
    // Comes after the reader is open, so the FIFO already has its other end when the station opens
    // it.
    ASSERT_TRUE(scripted.station->OpenRecords(error)) << error;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i)
        scripted.Attempt();
    // The limit below allows half a second for each of 30 attempts plus two waits. With the 1 s
    // that the notice names, that is 30 * 0.5 + 2 * 1 = 17 s; a fresh wait for each lost record
    // would add a second every time.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(scripted.station->RecordLost());
    EXPECT_EQ(scripted.station->Runs().size(), 30u) << "every attempt ran";
    ASSERT_FALSE(scripted.view.notices.empty());
    EXPECT_NE(scripted.view.notices.front().find("its reader took nothing for 1 s"), std::string::npos) << scripted.view.notices.front();
    // One wait of the bound, then none while the reader is still stuck.
    EXPECT_LT(seconds, 30 * 0.5 + 2 * RecordSink::kStreamWaitMs / 1000.0);
    // What did arrive is whole records.
    std::string got;
    char buffer[4096];
    // Takes what the pipe still holds. The loop ends when read returns 0 or, with the writer still
    // open and nothing left, -1.
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    close(reader);
    const auto lines = LinesOf(got);
    EXPECT_FALSE(lines.empty());
    // With false as the last argument parse does not throw but returns a discarded value, so a
    // torn line is a failed check and not an exception.
    for (const std::string& line : lines)
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
}

// One emulator process serving two scanners from one thread (--count): each its own line, flash,
// faults and summary, upgraded by one station at once.
TEST(StationEmulators, OneProcessServesManyScanners)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    TempDir dir;
    // The emulator program is expected in the same folder as the station program.
    const std::string emulator = kFlash.substr(0, kFlash.rfind('/')) + "/kelmo_scanner_emu";
    const std::string summary = dir.Path() + "/summary.json", out = dir.Path() + "/emu.out";
    const pid_t pid = fork();
    // The child does nothing but redirect its output and exec. If that fails it leaves through
    // _exit, so it neither carries on with the tests nor flushes buffers copied from the parent.
    if (pid == 0) {
        if (!std::freopen(out.c_str(), "w", stdout))
            _exit(126);
        // The prefix 2@ gives the fault to the second scanner only. The cast matters because the
        // argument list is variadic and has to end in a null pointer of type char*.
        execl(emulator.c_str(), emulator.c_str(), "--count", "2", "--baud", "230400", "--fault", "2@refuse:block=1,count=0", "--summary-json",
              summary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::vector<std::string> ports;
    // Waits up to 500 times 10 ms, about 5 s, for both ports to be printed. The file is read from
    // its start each time, so the list is cleared first or a port would be entered twice.
    for (int i = 0; i < 500 && ports.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(out);
        ports.clear();
        for (std::string line; std::getline(in, line) && ports.size() < 2;)
            if (line.rfind("/dev/", 0) == 0)
                ports.push_back(line);
    }
    ASSERT_EQ(ports.size(), 2u);
    const std::string file = dir.Write("image.krn", MakeImage(20000));
    const auto r = RunProcess(kFlash, {"station", "--json", "--no-wait", "--journal", dir.Path() + "/j.sqlite", "-p", ports[0], "-p", ports[1], file});
    EXPECT_EQ(r.exit, 10) << r.err;
    const auto lines = LinesOf(r.out);
    std::map<std::string, std::string> outcome;
    // The closing summary has no port, so it lands under the empty key and does not disturb the
    // two that are looked up.
    for (const auto& line : lines)
        outcome[Member(line, "port")] = Member(line, "outcome");
    EXPECT_EQ(outcome[ports[0]], "success") << r.out;
    EXPECT_EQ(outcome[ports[1]], "block_refused") << r.out;
    // The emulator goes on serving until it is told to stop, and SIGTERM has to lead to a normal
    // exit with status 0. The summary is read only after waitpid, when the process has ended and
    // the file is complete.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(summary);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    // A summary that does not parse comes back discarded, which is no array, so it fails here
    // before it is indexed.
    ASSERT_TRUE(json.is_array() && json.size() == 2u) << json.dump();
    EXPECT_GT(json[0]["blocks_written"].get<int>(), 30) << "the first took the file";
    EXPECT_EQ(json[0]["finished"], true);
    EXPECT_LE(json[1]["blocks_written"].get<int>(), 1) << "the second refused it, on its own line";
    // The 100 refusals are the point at which an upgrade gives up on a block, and they are counted
    // for the second scanner alone.
    EXPECT_EQ(json[1]["faults"]["refuse"], 100);
}
