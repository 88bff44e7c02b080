// kelmo_flash as scripts see it: exit statuses, stdout lines, JSON and traces, against the
// emulator.
#include "res/Language.h"
#include "res/Texts.h"
#include "tests/support/EmulatorHarness.h"
#include "tools/soak/Process.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>
#include <sstream>

namespace {

const std::string kFlash = KELMO_FLASH_PATH;
// The programs under test see only the emulators' ports, never one of this machine's.
const bool kOnlyEmulatorPorts = setenv("KELMO_ISP_SYSTEM_PORTS", "0", 1) == 0 && UseOwnStateFolder();


// Finds the JSON, which the program prints last. Newlines at the end are dropped first, or the
// answer would be the empty text after them: "a\nb\n" gives "b". A text of one line is returned
// whole, and an empty one stays empty.
std::string LastLine(const std::string& text)
{
    std::string s = text;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    const auto nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

// Turns a message window's text into what stdout shows: each "\r\n" becomes "\n" and one newline
// is added at the end, so "A\r\nB" becomes "A\nB\n". A "\r" that no "\n" follows is kept, also as
// the last character, where the size check keeps the look ahead inside the text.
std::string Lines(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out + "\n";
}

// One run of the write command against an emulator of its own. Rows name only what differs from
// the defaults, in the order of the fields here, as designated initialisers require; exit and
// outcome have no default, so each row has to give them.
struct WriteCase {
    const char* name;
    std::uint32_t deviceId = 0xFFFFFFFF;
    // The flash holds 2 to this power in bytes: 21 gives 2097152, and the "too large" row's 13
    // gives 8192.
    unsigned exponent = 21;
    // Files are sent in blocks of 512 bytes, the last one counted even when only part full: 6000
    // bytes make 12 blocks.
    std::size_t fileSize = 6000;
    std::vector<std::string> faults = {};
    int exit;
    std::string stdoutText = {};  // the message window's text, "" for none
    const char* outcome;
    emu::LineTiming timing = {};
    std::vector<TimedSignal> signals = {};  // onceExists "trace": once the program has started its trace
    bool noWait = true;
    // Left empty it checks nothing, since an empty text is found in any other.
    const char* reason = "";  // on stderr
    // Negative means no limit.
    long maxBlocksWritten = -1;
};

TEST(KelmoFlash, WriteOutcomesAndExitStatuses)
{
    // The constant's initialiser changed the environment before any test ran, and the programs
    // started here inherit it. If that failed, stop before one of them can reach a real port.
    ASSERT_TRUE(kOnlyEmulatorPorts);
    // The same hangup at three moments gives three outcomes: after=0 is "no_device", after=6,
    // during the write, is "link_lost", and after=30, during the read-back, is "aborted". The
    // interrupted rows send 40000 bytes at 115200 baud, which takes more than 3 seconds at ten
    // bits a byte, so that the signal arrives while work is going on. That file has 79 blocks, so
    // the limit of 20 shows that an early Ctrl-C ended the write long before its end.
    const WriteCase cases[] = {
        {.name = "success", .exit = 0, .stdoutText = Lines(texts::kSuccess), .outcome = "success"},
        {.name = "no device", .faults = {"hangup:after=0"}, .exit = 4, .stdoutText = Lines(texts::kNoDevice), .outcome = "no_device",
         .reason = "no scanner answered"},
        {.name = "mismatch", .deviceId = 0x01020304, .exit = 5, .stdoutText = Lines(texts::kMismatch), .outcome = "mismatch",
         .reason = "Product and file is not equipped with"},
        {.name = "too large", .exponent = 13, .fileSize = 8192 + 65537, .exit = 6, .stdoutText = Lines(texts::kTooLarge), .outcome = "too_large",
         .reason = "File size is over scanner Flash"},
        {.name = "read-back differs", .faults = {"flip:block=2"}, .exit = 7, .stdoutText = Lines(texts::kFailed), .outcome = "verify_failed",
         .reason = "first at block 2"},
        {.name = "verification incomplete", .faults = {"hangup:after=30"}, .exit = 8, .stdoutText = Lines(texts::kAborted), .outcome = "aborted",
         .reason = "stopped answering while its flash was being read back"},
        {.name = "link lost", .faults = {"hangup:after=6"}, .exit = 9, .stdoutText = Lines(texts::kReady), .outcome = "link_lost",
         .reason = "stopped answering while it was being written"},
        {.name = "a block refused every time", .faults = {"refuse:block=3,count=0"}, .exit = 9, .stdoutText = Lines(texts::kReady),
         .outcome = "block_refused", .reason = "refused block 3 every time it was sent"},
        {.name = "interrupted", .fileSize = 40000, .exit = 130, .outcome = "stopped", .timing = {115200, 0, 0},
         .signals = {{SIGINT, 400, {}}}, .reason = "stopped before the work was done"},
        // timeout(1) signals the program and then its group: two in a row are one request.
        {.name = "terminated twice in a row", .fileSize = 40000, .exit = 130, .outcome = "stopped", .timing = {115200, 0, 0},
         .signals = {{SIGTERM, 400, {}}, {SIGTERM, 50, {}}}},
        // Upgrade resets the stop signals before its worker starts: a Ctrl-C that came first counts.
        {.name = "interrupted right after start", .fileSize = 40000, .exit = 130, .outcome = "stopped", .timing = {115200, 0, 0},
         .signals = {{SIGINT, 0, "trace"}}, .maxBlocksWritten = 20},
        // The upgrade is complete by the ramp: it is a success, and the ramp ends early.
        {.name = "interrupted in the success ramp", .exit = 0, .stdoutText = Lines(texts::kSuccess), .outcome = "success",
         .signals = {{SIGINT, 1500, {}}}, .noWait = false},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.productId = c.deviceId;
        config.flashExponent = c.exponent;
        EmulatorHarness emulator(config, PlanOf(c.faults), c.timing);
        TempDir dir;
        const std::string file = dir.Write("image.krn", MakeImage(c.fileSize));
        const std::string trace = dir.Path() + "/trace.txt";
        std::vector<std::string> args = {"write", "-p", emulator.Path(), "--json", "--trace", trace, file};
        if (c.noWait)
            args.push_back("--no-wait");
        // A copy, because the table is const and the trace's path is known only now: the word
        // "trace" in a row stands for the file this run will create, and is replaced by its path.
        auto signals = c.signals;
        for (auto& sig : signals)
            if (!sig.onceExists.empty())
                sig.onceExists = trace;
        const auto r = RunProcess(kFlash, args, signals);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // Only failures must explain themselves on stderr; the success rows may write there or
        // not.
        if (c.exit != 0) {
            EXPECT_FALSE(r.err.empty());
        }
        const std::string json = LastLine(r.out);
        EXPECT_NE(json.find(std::string("\"outcome\":\"") + c.outcome + "\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"exit\":" + std::to_string(c.exit)), std::string::npos) << json;
        // What comes before the JSON line must be the window's text and nothing else. The 1 taken
        // off is the newline that ends the JSON line.
        if (!c.stdoutText.empty()) {
            EXPECT_EQ(r.out.substr(0, r.out.size() - json.size() - 1), c.stdoutText);
        }
        // Block 2 starts at byte 1024, so offset 1026 is the third byte of that block. The fault
        // spoils one block, hence one that differs.
        if (c.exit == 7) {
            EXPECT_NE(r.err.find("first at block 2"), std::string::npos) << r.err;
            EXPECT_NE(json.find("\"first_difference\":{\"block\":2,\"offset\":1026}"), std::string::npos) << json;
            EXPECT_NE(json.find("\"blocks_differing\":1"), std::string::npos) << json;
        }
        const emu::DeviceStats& stats = emulator.Stop().Stats();
        EXPECT_EQ(stats.outputDiscarded, 0) << "the program threw away output it had written";
        const long written = stats.blocksWritten;
        // Read from the emulator's own count, so it tells what reached the scanner and not what
        // the program says it sent.
        if (c.maxBlocksWritten >= 0) {
            EXPECT_LE(written, c.maxBlocksWritten);
        }
    }
}

// Texts for people in their language (from --lang or the system's); the JSON, the exit status
// and the bytes on the wire stay as they are.
TEST(KelmoFlash, SpeaksTheUsersLanguageAndKeepsJsonAndExitAsTheyAre)
{
    struct Case {
        const char* option;  // --lang, or null for none
        const char* system;  // LANG
        const char* shownIn;
    };
    // --lang wins over the system's language, and LANG decides when the option is absent. For
    // Swedish, a language without texts here, English is shown.
    const Case cases[] = {{"de", "C", "de"}, {"zh_CN", "fr_FR.UTF-8", "zh_CN"}, {nullptr, "fr_FR.UTF-8", "fr"},
                          {"en", "es_ES.UTF-8", "en"}, {nullptr, "sv_SE.UTF-8", "en"}};
    // Copied into a string because setenv below may make the pointer from getenv invalid. A LANG
    // that is not set and an empty one are both kept as "", and both end up unset after the loop.
    const std::string saved = std::getenv("LANG") ? std::getenv("LANG") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option ? c.option : "-") + " " + c.system);
        setenv("LANG", c.system, 1);
        EmulatorHarness emulator({}, PlanOf({"flip:block=2"}));
        TempDir dir;
        std::vector<std::string> args = {"write", "-p", emulator.Path(), "--json", "--no-wait", dir.Write("image.krn", MakeImage(3000))};
        // Goes in right after the command's name, at index 1, ahead of the other options.
        if (c.option)
            args.insert(args.begin() + 1, {"--lang", c.option});
        const auto r = RunProcess(kFlash, args);
        // The expected text is made by switching this test's own language for a moment; the
        // program under test is another process and chose its language from --lang or LANG.
        lang::Use(c.shownIn);
        const std::string shown = Lines(lang::Tr(texts::kFailed));
        lang::Use("");
        EXPECT_EQ(r.exit, 7) << r.err;
        const std::string json = LastLine(r.out);
        EXPECT_EQ(r.out.substr(0, r.out.size() - json.size() - 1), shown);
        EXPECT_NE(json.find("\"outcome\":\"verify_failed\""), std::string::npos) << json;
        // 3000 bytes are 6 blocks, the same number in each language.
        EXPECT_EQ(emulator.Stop().Stats().blocksWritten, 6);
    }
    saved.empty() ? unsetenv("LANG") : setenv("LANG", saved.c_str(), 1);
    // A reason said on stderr in the same language.
    const auto r = RunProcess(kFlash, {"write", "--lang", "de", "-p", "/dev/kelmo-no-such-port", "/tmp/kelmo-no-such-image.krn"});
    // Neither the file nor the port exists. Status 2 and the message about the file show that the
    // file is looked at first; a missing port alone ends with 3.
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("kelmo_flash: /tmp/kelmo-no-such-image.krn wurde nicht gefunden\n"), std::string::npos) << r.err;
}

// One emulator serves all the rows and is asked only at the end whether it got a packet, so a
// single byte sequence sent by any refused command would show there.
TEST(KelmoFlash, RefusesWhatItCannotUseBeforeTouchingTheScanner)
{
    EmulatorHarness emulator;
    TempDir dir;
    const std::string good = dir.Write("good.krn", MakeImage(1000));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        const char* message;
    };
    // Status 1 is for a command that cannot be understood or carried out as given, 2 for the file
    // and 3 for the port. The big file is one byte over the limit of 8389120. The read asks for
    // blocks 65534 to 65537, two past the last. Rows with an empty message check the status alone.
    const Case cases[] = {
        {"missing file", {"write", "-p", emulator.Path(), dir.Path() + "/none.krn"}, 2, "was not found"},
        {"empty file", {"write", "-p", emulator.Path(), dir.Write("empty.krn", {})}, 2, "is empty"},
        {"file too large", {"write", "-p", emulator.Path(), dir.Write("big.DTC", MakeImage(8389121))}, 2, "at most 8389120"},
        {"directory", {"write", "-p", emulator.Path(), "-k", "sof", dir.Path()}, 2, "not a regular file"},
        {"missing port", {"write", "-p", "/dev/kelmo-no-such-port", good}, 3, "does not exist"},
        {"unknown kind", {"write", "-p", emulator.Path(), "--json", dir.Write("image.bin", MakeImage(10))}, 1, "-k sof"},
        {"port number too large", {"write", "-p", "99999999999999999999", good}, 3, "there is no port"},
        {"no USB port of that identity", {"write", "-p", "usb:1a86:7523", good}, 3, "no USB serial port matches usb:1a86:7523"},
        {"read past block 65535", {"read", "-p", emulator.Path(), "--json", "--start", "65534", "--blocks", "4", dir.Path() + "/out.bin"}, 1,
         "run past the last block"},
        {"no command", {}, 1, ""},
        {"bad option", {"write", "--bogus"}, 1, ""},
    };
    for (const Case& c : cases) {
        const auto r = RunProcess(kFlash, c.args);
        EXPECT_EQ(r.exit, c.exit) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        // Once its options are read, a command that was asked for JSON ends with it, whatever happened.
        if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
            EXPECT_NE(LastLine(r.out).find("\"exit\":" + std::to_string(c.exit)), std::string::npos) << c.name << ": " << r.out;
        }
    }
    // A port another program holds.
    const int holder = ::open(emulator.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    // The lock belongs to this open descriptor, so the program started next, which opens the port
    // for itself, meets it as another program's. LOCK_NB makes a lock held elsewhere fail here
    // instead of blocking the test.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const auto busy = RunProcess(kFlash, {"write", "-p", emulator.Path(), good});
    EXPECT_EQ(busy.exit, 3);
    EXPECT_NE(busy.err.find("in use by another program"), std::string::npos) << busy.err;
    ::close(holder);
    // Covers the table's rows and the locked port together: the emulator received nothing.
    EXPECT_TRUE(emulator.Stop().Stats().packets.empty());
}

// Another device on the port, or a scanner not in upgrade mode, that talks without end: it is
// no scanner, and is told so about as soon as a silent port is, not after minutes.
TEST(KelmoFlash, AChattyPortThatNeverAnswersIsNoDevice)
{
    ChatteringDevice device(11500);
    TempDir dir;
    // A steady clock, so that a change of the system's time during the run cannot bend the
    // measured seconds.
    const auto start = std::chrono::steady_clock::now();
    const auto r = RunProcess(kFlash, {"write", "-p", device.Path(), "--json", "--no-wait", dir.Write("image.krn", MakeImage(6000))},
                              -1, 120000);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit, 4) << r.err;
    EXPECT_NE(r.out.find(Lines(texts::kNoDevice)), std::string::npos) << r.out;
    EXPECT_NE(LastLine(r.out).find("\"outcome\":\"no_device\""), std::string::npos) << r.out;
    EXPECT_LT(seconds, 20) << "a silent port ends in about 12 s";
}

TEST(KelmoFlash, InfoVerifyAndReadAgainstAKnownFlash)
{
    emu::DeviceConfig config;
    // Four different bytes, so that a wrong byte order would show in the printed ID.
    config.productId = 0x0A0B0C0D;
    EmulatorHarness emulator(config);
    TempDir dir;
    const auto image = MakeImage(5000);
    const std::string file = dir.Write("image.krn", image);
    // Everything after this compares with what this write left in the flash, so the test ends here
    // if it fails.
    ASSERT_EQ(RunProcess(kFlash, {"write", "-p", emulator.Path(), "--no-wait", "-q", file}).exit, 0);

    auto info = RunProcess(kFlash, {"info", "-p", emulator.Path(), "--json"});
    EXPECT_EQ(info.exit, 0) << info.err;
    EXPECT_NE(info.out.find("product: 0A0B0C0D\nflash: 2097152 bytes (2^21)\nidentified by: query\n"), std::string::npos) << info.out;

    EXPECT_EQ(RunProcess(kFlash, {"verify", "-p", emulator.Path(), file}).exit, 0);
    struct Change {
        std::size_t offset;
        const char* report;
    };
    // In the middle, and in the last block, whose read-back is the last word.
    for (const Change& change : {Change{4000, "first at block 7, file offset 4000"}, Change{4999, "first at block 9, file offset 4999"}}) {
        auto other = image;
        // Inverting all the bits makes sure that the byte differs, whatever it was.
        other[change.offset] ^= 0xFF;
        const auto differs = RunProcess(kFlash, {"verify", "-p", emulator.Path(), dir.Write("other.krn", other)});
        EXPECT_EQ(differs.exit, 7);
        EXPECT_NE(differs.err.find(change.report), std::string::npos) << differs.err;
    }

    const std::string out = dir.Path() + "/dump.bin";
    ASSERT_EQ(RunProcess(kFlash, {"read", "-p", emulator.Path(), "--blocks", "2", "--start", "1", out}).exit, 0);
    std::ifstream dump(out, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function.
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
    // Blocks 1 and 2 are bytes 512 to 1535; the end of the range is one past the last.
    EXPECT_EQ(got, std::vector<std::uint8_t>(image.begin() + 512, image.begin() + 1536));

    const auto& stats = emulator.Stop().Stats();
    // 5000 bytes are 10 blocks. A higher count would mean that info, verify or read had written to
    // the flash.
    EXPECT_EQ(stats.blocksWritten, 10);  // only the write wrote
    EXPECT_EQ(stats.packets.at(0xFF), 1);  // and only the write finished
}

TEST(KelmoFlash, PortsListsWhatIsPluggedIn)
{
    EmulatorHarness emulator;
    TempDir ports;
    const std::string link = ports.Path() + "/usb-Scanner_1-if00";
    // The link has a name of the kind the system gives to USB ports, and leads to the emulator, so
    // that a listed port can also be opened.
    ASSERT_EQ(symlink(emulator.Path().c_str(), link.c_str()), 0);
    // The started programs inherit this and list the ports of this folder. It is removed before
    // the checks, so that later tests do not see it.
    setenv("KELMO_ISP_PORT_DIRS", ports.Path().c_str(), 1);
    const auto text = RunProcess(kFlash, {"ports"});
    const auto json = RunProcess(kFlash, {"ports", "--json"});
    const auto first = RunProcess(kFlash, {"info", "-p", "1"});  // the port by its line in that list
    unsetenv("KELMO_ISP_PORT_DIRS");
    EXPECT_EQ(text.out, link + "\tusb-Scanner_1-if00\n");
    // What is not known about a port is an empty text, so a script finds the same keys each time.
    EXPECT_EQ(json.out, "[{\"port\":\"" + link + "\",\"description\":\"usb-Scanner_1-if00\",\"usb_id\":\"\",\"serial\":\"\",\"location\":\"\"}]\n");
    EXPECT_EQ(first.exit, 0) << first.err;
    EXPECT_NE(first.out.find("product: FFFFFFFF"), std::string::npos) << first.out;
}

// Root opens every device, so the path an operator meets first is taken as a user would.
TEST(KelmoFlash, PermissionDeniedNamesTheGroupAndTheRule)
{
    // Only root can give the port to another owner and then run the program as a different user;
    // without that or without setpriv the test is skipped, not failed.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root to make a port another user cannot open";
    EmulatorHarness emulator;
    const group* dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    ASSERT_EQ(chown(emulator.Path().c_str(), 0, dialout->gr_gid), 0);
    // Owner and group may read and write, others nothing. User 65534, started below with all its
    // groups cleared, is neither and cannot open the port.
    ASSERT_EQ(chmod(emulator.Path().c_str(), 0660), 0);
    // setpriv changes the user and then becomes the program, so the status and the texts that come
    // back are those of kelmo_flash.
    const auto r = RunProcess("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", kFlash, "info", "-p", emulator.Path()});
    EXPECT_EQ(r.exit, 3) << r.err;
    EXPECT_NE(r.err.find("permission denied on " + emulator.Path()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("members of the group 'dialout' may use it"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kelmo_flash udev-rule -p " + emulator.Path()), std::string::npos) << r.err;
    // The port was never opened, so no packet can have arrived.
    EXPECT_TRUE(emulator.Stop().Stats().packets.empty());
}

TEST(KelmoFlash, VersionAndARuleOnlyForUsb)
{
    const auto version = RunProcess(kFlash, {"--version"});
    EXPECT_EQ(version.exit, 0);
    // Only the start is compared, so a new version number does not break the test.
    EXPECT_EQ(version.out.rfind("kelmo_flash ", 0), 0u) << version.out;
    EmulatorHarness emulator;
    // The emulator's port is no USB device, so there is nothing to write a rule for, and the
    // command ends with the status for port errors.
    const auto rule = RunProcess(kFlash, {"udev-rule", "-p", emulator.Path()});
    EXPECT_EQ(rule.exit, 3);
    EXPECT_NE(rule.err.find("not a serial port present now"), std::string::npos) << rule.err;
}

// A Windows path has backslashes, and names may hold quotes: the JSON must stay JSON.
TEST(KelmoFlash, JsonOfAnAwkwardNameAndAPartLastBlock)
{
    EmulatorHarness emulator;
    TempDir dir;
    // On disk the name is say "hi"\v2.krn, with quotes and a backslash. In the JSON each of them
    // must get a backslash before it.
    const std::string file = dir.Write("say \"hi\"\\v2.krn", MakeImage(1000));
    const auto r = RunProcess(kFlash, {"write", "-p", emulator.Path(), "--no-wait", "--json", file});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string json = LastLine(r.out);
    // 1000 bytes are one full block and one of 488 bytes: the part block counts, while the byte
    // count stays that of the file.
    EXPECT_NE(json.find("say \\\"hi\\\"\\\\v2.krn\",\"bytes\":1000,\"blocks\":2,"), std::string::npos) << json;
}

TEST(KelmoFlash, TraceRecordsEveryPacketOfATwoBlockUpgrade)
{
    EmulatorHarness emulator;
    TempDir dir;
    const std::string trace = dir.Path() + "/trace.txt";
    ASSERT_EQ(RunProcess(kFlash, {"write", "-p", emulator.Path(), "--no-wait", "--trace", trace, dir.Write("a.krn", MakeImage(1000))}).exit, 0);
    std::ifstream in(trace);
    std::vector<std::string> sent, received;
    for (std::string line; std::getline(in, line);) {
        // A trace line holds the time in milliseconds, the direction and the bytes in hex. The
        // bytes begin two characters after the direction sign, past the sign and a space.
        std::istringstream fields(line);
        double ms = 0;
        std::string direction;
        fields >> ms >> direction;
        (direction == ">" ? sent : received).push_back(line.substr(line.find(direction) + 2));
    }
    // Ten packets were sent and nine replies came, so one packet has no reply line. Both are
    // asserted because front(), back() and the index below need lists that are not empty.
    ASSERT_EQ(sent.size(), 10u);
    // The third and fourth bytes give the length of the whole packet, low byte first: 08 00 for
    // these 8 bytes. The byte before 0D 0A is the low byte of the sum of those before it:
    // 24+24+08+00+FA is 14A in hex, so 4A.
    EXPECT_EQ(sent.front(), "24 24 08 00 FA 4A 0D 0A");
    // The same rules with a body of four bytes: the length is 0C, and 24+24+0C+00+FF+01 makes 154,
    // so 54.
    EXPECT_EQ(sent.back(), "24 24 0C 00 FF 01 00 00 00 54 0D 0A");
    ASSERT_EQ(received.size(), 9u);  // one line per reply
    // A reply ends with its sum as well: AA+F6 is 1A0, so A0.
    EXPECT_EQ(received[1], "AA F6 00 00 A0");
}

}  // namespace

// The program fills only as much of its buffers as a file needs: the product ID's place must be
// in it even when the file ends before it, or a short file would offer 00000000 for FFFFFFFF.
TEST(KelmoFlash, AFileEndingBeforeTheProductIdOffersFFFFFFFF)
{
    emu::DeviceConfig config;
    config.answerQuery = false;  // the fallback check sends the file's ID on the wire
    EmulatorHarness emulator(config);
    TempDir dir;
    const std::string trace = dir.Path() + "/trace.txt";
    ASSERT_EQ(RunProcess(kFlash, {"write", "-p", emulator.Path(), "--no-wait", "--trace", trace, dir.Write("a.krn", MakeImage(1000))}).exit, 0);
    std::ifstream in(trace);
    std::string check;
    // Keeps the last check packet of the trace. If none was sent the text stays empty and the
    // expectation below fails.
    for (std::string line; std::getline(in, line);)
        if (line.find("> 24 24 0C 00 F2 ") != std::string::npos)
            check = line;
    // The four bytes after F2 are the ID the file offers; zeros here would mean that it was read
    // from a place the file never filled.
    EXPECT_NE(check.find("F2 FF FF FF FF"), std::string::npos) << check;
}
