// The upgrade engine on its worker thread, against the emulator over a pseudo-terminal, with
// a window that owns its thread like a real one.
#include "app/UpgradeDlg.h"
#include "engine/ProductRules.h"
#include "engine/ReplyRules.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "res/Texts.h"
#include "tests/support/EmulatorHarness.h"
#include "tests/support/RecordingBackend.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

namespace {

// Keeps every packet sent through any CSerialLink, one entry per packet, as the tap belongs to the
// class and not to one link. The worker thread adds entries while the test thread polls, so both
// sides take the mutex and Sent returns a copy.
class WireRecorder : public ILinkTap {
public:
    WireRecorder() { CSerialLink::SetTap(this); }
    // The tests declare the recorder before their Upgrade, so it is destroyed after the worker has
    // been stopped and no packet can reach a dead tap.
    ~WireRecorder() override { CSerialLink::SetTap(nullptr); }
    void OnSent(const std::uint8_t* data, std::size_t n) override
    {
        std::lock_guard lock(m_mutex);
        sent.push_back(Hex(data, n));
    }
    void OnReceived(const std::uint8_t*, std::size_t) override {}
    std::vector<std::string> Sent()
    {
        std::lock_guard lock(m_mutex);
        return sent;
    }
    // Packets sent with this command byte ("F7").
    long Count(const std::string& command)
    {
        std::lock_guard lock(m_mutex);
        // Four bytes precede the command (two 0x24 and the length), each three characters wide, so
        // the command starts at character 12.
        return std::count_if(sent.begin(), sent.end(), [&](const std::string& p) { return p.compare(12, 2, command) == 0; });
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> sent;
};


// Gives the image as it should stand in flash: filled with 0xFF to a whole number of 512-byte
// blocks. 1000 bytes become 1024, while 1024 bytes and an empty file keep their size.
std::vector<std::uint8_t> Padded(std::vector<std::uint8_t> bytes)
{
    bytes.resize((bytes.size() + 511) / 512 * 512, 0xFF);
    return bytes;
}

// One dialog, ready for Upgrade with a file the operator has confirmed.
class Upgrade {
public:
    Upgrade(const std::vector<std::uint8_t>& file, int dataKind = 1)
    {
        // The image buffers are not part of the dialog, so without this, bytes left by an earlier
        // case could be taken for this file's.
        ClearImageBuffers();
        backend.dialog = &dlg;
        dlg.UpdateData(FALSE);
        // UpdateData may already have shown a message; clearing the list here leaves only the
        // texts of the upgrade itself for the tests to compare.
        backend.messageTexts.clear();
        dlg.m_nRampPauseMs = 0;
        dlg.m_nDataKind = dataKind;
        dlg.m_nComPort = 1;
        // The path and the opened flag are set directly, in place of the file dialog, so the file
        // is on disk and counts as chosen before Upgrade is pressed.
        dlg.m_strFilePath = dir.Write(dataKind == 2 ? "data.DTC" : "data.krn", file);
        dlg.m_bFileOpened = TRUE;
    }
    // The worker uses the link, the dialog and the backend, so it is stopped first, then the link
    // is closed, and only then are the members destroyed. This also covers a test that leaves
    // early on a failed ASSERT.
    ~Upgrade()
    {
        dlg.StopWorker();
        dlg.CloseLink();
    }
    // The worker sends its window calls to this thread, so the test has to pump messages until it
    // is done; merely waiting for the thread would block both.
    void Run()
    {
        dlg.OnUpgrade();
        backend.RunUntilWorkerDone(dlg);
    }
    // Starts the worker, pumps until pred holds, then runs the handler (Quit, Escape, close).
    void StopWhen(const std::function<bool()>& pred, void (CUpgradeDlg::*handler)() = &CUpgradeDlg::OnOK)
    {
        dlg.OnUpgrade();
        // The loop also ends when the worker does, so a condition that is never met cannot keep
        // the test here once the upgrade is over. The handler then meets a finished worker or
        // none.
        while (!pred() && dlg.m_pWorker && !dlg.m_pWorker->HasEnded())
            backend.DispatchOneMessage(5);
        (dlg.*handler)();
    }
    std::string Text() { return backend.texts[IDC_MESSAGE]; }
    bool StepControlsEnabled()
    {
        return backend.enabled[IDC_UPGRADE] && backend.enabled[IDC_OPEN_FILE] && backend.enabled[IDC_COM_PORT] &&
               backend.enabled[IDC_DATA_KIND];
    }

    // The order of these members matters: dlg is given the backend's address, so backend is built
    // before it and destroyed after it.
    TempDir dir;
    RecordingBackend backend;
    CUpgradeDlg dlg{&backend};
};

// Builds the expected frame by hand instead of through BuildCommand, so a framing error there
// shows as a difference. The length bytes 08 02 are 0x0208, or 520, and count the whole packet.
// The checksum is the low byte of the sum of the first 517 bytes.
std::string WritePacketHex(const std::uint8_t* block)
{
    std::uint8_t packet[520];
    packet[0] = packet[1] = 0x24;
    packet[2] = 0x08;
    packet[3] = 0x02;
    packet[4] = 0xF7;
    std::memcpy(packet + 5, block, 512);
    unsigned sum = 0;
    for (int i = 0; i < 517; ++i)
        sum += packet[i];
    packet[517] = static_cast<std::uint8_t>(sum);
    packet[518] = 0x0D;
    packet[519] = 0x0A;
    return Hex(packet, 520);
}

TEST(UpgradeWorker, ThousandByteFileGoesOverTheWireExactlyAsDocumented)
{
    const auto file = MakeImage(1000);
    const auto image = Padded(file);
    EmulatorHarness emulator;
    emulator.MakePortOne();
    WireRecorder wire;
    Upgrade up(file);
    up.Run();

    // 1000 bytes make two blocks. After the query, each block is selected and written; then each
    // is selected again and read back, so read-back is a second pass and not a check after each
    // write. The finish packet FF carries 1, the number of the last block and not the count.
    const std::vector<std::string> expected = {
        "24 24 08 00 FA 4A 0D 0A",
        "24 24 0C 00 F6 00 00 00 00 4A 0D 0A",
        WritePacketHex(image.data()),
        "24 24 0C 00 F6 01 00 00 00 4B 0D 0A",
        WritePacketHex(image.data() + 512),
        "24 24 0C 00 F6 00 00 00 00 4A 0D 0A",
        "24 24 08 00 F9 49 0D 0A",
        "24 24 0C 00 F6 01 00 00 00 4B 0D 0A",
        "24 24 08 00 F9 49 0D 0A",
        "24 24 0C 00 FF 01 00 00 00 54 0D 0A",
    };
    EXPECT_EQ(wire.Sent(), expected);

    std::vector<int> progress = {0, 0, 2, 52, 100, 0, 1, 2, 54};
    // The closing ramp climbs by 4 from 0 to 96 in 25 steps and then shows 100.
    for (int k = 0; k < 25; ++k)
        progress.push_back(4 * k);
    progress.push_back(100);
    EXPECT_EQ(up.backend.progress, progress);
    EXPECT_EQ(up.backend.messageTexts,
              (std::vector<std::string>{"We are connecting, please waiting...\r\n\r\n", std::string(texts::kReady),
                                        std::string(texts::kSuccess)}));
    EXPECT_TRUE(up.StepControlsEnabled());
    EXPECT_FALSE(CSerialLink::IsOpen());

    // Stop ends the emulator before its model is read, so flash and counters no longer change
    // under the checks.
    auto& model = emulator.Stop();
    EXPECT_TRUE(model.Stats().finished);
    EXPECT_EQ(model.Stats().violations, 0);
    EXPECT_EQ(std::memcmp(model.Flash().data(), image.data(), image.size()), 0);
}

// One upgrade and what it must leave behind. The defaults describe a run that succeeds: a scanner
// whose FF id takes any file, and a file of 12 blocks. A case therefore names only what differs
// from that.
struct OutcomeCase {
    const char* name;
    std::uint32_t deviceId = 0xFFFFFFFF;
    std::uint32_t fileId = 0x0A0B0C0D;
    std::size_t fileSize = 6000;  // holds its own id at 0x1100
    std::pair<int, int> erased = {0, 0};  // blocks [first, last) of the file left erased (0xFF)
    unsigned exponent = 21;
    bool longQuery = false;
    bool exactFlash = false;
    std::vector<std::string> faults = {};
    int readTimeoutMs = 1000;
    std::string_view text;
    std::vector<std::string> boxes = {};  // texts, in order
    // False where the outcome leaves the controls off: a refused product, a file too large, or a
    // link given up while writing.
    bool controlsBack = true;
    // Stays true when the read-back fails or is aborted, as the finish packet is sent then too. It
    // is false only for outcomes reached before all blocks were written.
    bool finishSent = true;
    bool flashMatches = true;
    // Counts only repeats made while programming. In the "bad checksums" case three commands are
    // answered badly, but the repeated query and read-back do not count, so it expects 1.
    long resends = 0;
};

TEST(UpgradeWorker, OutcomesAgainstTheEmulator)
{
    const std::string tooBigQ(texts::kQueryTooLarge), tooBigC(texts::kCheckTooLarge);
    const std::string mismatchQ(texts::kQueryMismatch), mismatchC(texts::kCheckMismatch);
    // With an answered query the limit is 2^E + 65536 bytes: 73728 for E=13 and 2162688 for E=21.
    // The fallback check learns no exponent and stops at 2097152. Fault blocks count from 0, so
    // block 11 is the last of a 6000-byte file, and block 300 the last of one with 300 * 512 + 100
    // bytes.
    const OutcomeCase cases[] = {
        {.name = "any file for an FF id", .text = texts::kSuccess},
        {.name = "any file for a 00 id", .deviceId = 0, .text = texts::kSuccess},
        {.name = "own id", .deviceId = 0x0A0B0C0D, .text = texts::kSuccess},
        {.name = "family 1", .deviceId = 0x705808AA, .fileId = 0x604878BB, .text = texts::kSuccess},
        {.name = "family 2", .deviceId = 0x7B5370AA, .fileId = 0xB3A360BB, .text = texts::kSuccess},
        {.name = "family pairs are one way", .deviceId = 0x604878AA, .fileId = 0x705808BB, .text = texts::kMismatch,
         .boxes = {mismatchQ}, .controlsBack = false, .finishSent = false, .flashMatches = false},
        {.name = "foreign id", .deviceId = 0x01020304, .text = texts::kMismatch, .boxes = {mismatchQ},
         .controlsBack = false, .finishSent = false, .flashMatches = false},
        {.name = "fallback check", .faults = {"noquery"}, .text = texts::kSuccess},
        {.name = "fallback knows no families", .deviceId = 0x705808AA, .fileId = 0x604878BB, .faults = {"noquery"},
         .text = texts::kMismatch, .boxes = {mismatchC}, .controlsBack = false, .finishSent = false, .flashMatches = false},
        {.name = "fallback 2 MiB limit", .fileSize = 2097153, .faults = {"noquery"}, .text = texts::kTooLarge,
         .boxes = {tooBigC}, .controlsBack = false, .finishSent = false, .flashMatches = false},
        {.name = "largest file for E=13", .fileSize = 8192 + 65536, .exponent = 13, .text = texts::kSuccess},
        {.name = "one byte more for E=13", .fileSize = 8192 + 65537, .exponent = 13, .text = texts::kTooLarge,
         .boxes = {tooBigQ}, .controlsBack = false, .finishSent = false, .flashMatches = false},
        {.name = "one byte more for E=21", .fileSize = 2162689, .text = texts::kTooLarge, .boxes = {tooBigQ},
         .controlsBack = false, .finishSent = false, .flashMatches = false},
        {.name = "foreign and too large is foreign", .deviceId = 0x01020304, .fileSize = 2162689,
         .text = texts::kMismatch, .boxes = {mismatchQ}, .controlsBack = false, .finishSent = false, .flashMatches = false},
        {.name = "1024-byte query takes E from byte 15", .fileSize = 8192 + 65536, .exponent = 13, .longQuery = true,
         .text = texts::kSuccess},
        {.name = "refused blocks are sent again", .faults = {"refuse:block=0,count=2", "refuse:block=3"},
         .text = texts::kSuccess, .resends = 3},
        {.name = "recovery A", .faults = {"garbage:cmd=f6,block=2", "garbage:cmd=f7,block=4"}, .text = texts::kSuccess, .resends = 2},
        {.name = "recovery B", .faults = {"echo:cmd=f6,block=1", "echo:cmd=f7,block=5"}, .text = texts::kSuccess, .resends = 2},
        {.name = "bad checksums", .faults = {"checksum:cmd=f7,block=1", "checksum:cmd=f9,block=2", "checksum:cmd=fa"},
         .text = texts::kSuccess, .resends = 1},
        {.name = "oversized replies", .faults = {"oversize:cmd=f7,block=1", "oversize:cmd=f9,block=0", "oversize:cmd=fa"},
         .text = texts::kSuccess, .resends = 1},
        {.name = "read-back differs", .faults = {"flip:block=3"}, .text = texts::kFailed, .flashMatches = false},
        {.name = "read-back lost", .faults = {"drop:cmd=f9,block=2"}, .text = texts::kAborted},
        {.name = "last block reads back wrong", .faults = {"flip:block=11"}, .text = texts::kFailed, .flashMatches = false},
        // Block numbers past 255 carry a high byte in select and finish.
        {.name = "block numbers past 255", .fileSize = 300 * 512 + 100,
         .faults = {"refuse:block=257", "checksum:cmd=f9,block=299", "cut:cmd=f6,block=300"}, .text = texts::kSuccess, .resends = 2},
        {.name = "read-back differs past block 255", .fileSize = 300 * 512 + 100, .faults = {"flip:block=290"}, .text = texts::kFailed,
         .flashMatches = false},
        {.name = "largest file the fallback takes", .fileSize = 2097152, .faults = {"noquery"}, .text = texts::kSuccess},
        // Reply buffers are reused: a read-back cut short after one byte must not be completed
        // by the erased neighbour read just before it, which would hide the flipped bit.
        {.name = "cut read-back of a flipped erased block", .erased = {2, 5},
         .faults = {"flip:block=3", "cut:cmd=f9,block=3,keep=5"}, .text = texts::kFailed, .flashMatches = false},
        {.name = "cut replies are asked again", .faults = {"cut:cmd=f6,block=1", "cut:cmd=f7,block=2", "cut:cmd=fa", "cut:cmd=f9,block=4"},
         .text = texts::kSuccess, .resends = 2},
        {.name = "a bare AA F2 is no product id", .deviceId = 0x01020304, .faults = {"noquery", "cut:cmd=f2,keep=2,count=0"},
         .readTimeoutMs = 100, .text = texts::kNoDevice, .finishSent = false, .flashMatches = false},
        {.name = "a query answered only with frames for others falls back", .faults = {"echo:cmd=fa,count=0"}, .text = texts::kSuccess},
        {.name = "a block refused every time ends as link lost", .faults = {"refuse:block=3,count=0"}, .text = texts::kReady,
         .boxes = {texts::Format(texts::kBlockRefusedWhileWriting, "3")}, .controlsBack = false, .finishSent = false,
         .flashMatches = false, .resends = kMaxRefusals},
        {.name = "flash of exactly 2^E refuses the allowance past it", .fileSize = 8192 + 65536, .exponent = 13, .exactFlash = true,
         .text = texts::kReady, .boxes = {texts::Format(texts::kBlockRefusedWhileWriting, "16")}, .controlsBack = false,
         .finishSent = false, .flashMatches = false, .resends = kMaxRefusals},
        {.name = "a block that never reads back cleanly ends the read-back", .faults = {"checksum:cmd=f9,block=2,count=0"},
         .text = texts::kAborted},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.productId = c.deviceId;
        config.flashExponent = c.exponent;
        config.longQuery = c.longQuery;
        // With exact flash and E=13 there are 8192 bytes, blocks 0 to 15. A file that uses the
        // 65536-byte allowance passes the size check and is then refused at block 16.
        config.exactFlash = c.exactFlash;
        EmulatorHarness emulator(config, PlanOf(c.faults));
        emulator.MakePortOne();
        auto file = MakeImage(c.fileSize, c.fileId);
        // The end is exclusive: {2, 5} erases bytes 1024 to 2559, clear of the product id at
        // 0x1100, and the default {0, 0} erases nothing. It must come before Upgrade writes the
        // file to disk.
        std::fill(file.begin() + c.erased.first * 512, file.begin() + c.erased.second * 512, 0xFF);
        Upgrade up(file);
        up.dlg.m_link.m_nReadTimeoutMs = c.readTimeoutMs;
        up.Run();
        EXPECT_EQ(up.Text(), c.text);
        std::vector<std::string> boxes;
        for (const auto& b : up.backend.boxes)
            boxes.push_back(b.text);
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(up.StepControlsEnabled(), c.controlsBack);
        EXPECT_EQ(up.dlg.m_nResends, c.resends);
        auto& model = emulator.Stop();
        EXPECT_EQ(model.Stats().finished, c.finishSent);
        // The block is compared only when a finish packet was expected. For 6000 bytes, (6000 +
        // 511) / 512 - 1 gives 11.
        if (c.finishSent) {
            EXPECT_EQ(model.Stats().finishBlock, static_cast<long>((c.fileSize + 511) / 512 - 1));
        }
        const auto image = Padded(file);
        // The size is compared first because the image can be larger than the flash, as with exact
        // flash, and memcmp would then read past its end. Such a case counts as not matching.
        EXPECT_EQ(image.size() <= model.Flash().size() && std::memcmp(model.Flash().data(), image.data(), image.size()) == 0,
                  c.flashMatches);
        // The faults alter only what the scanner answers, so even while recovering the engine must
        // send nothing but well-formed packets.
        EXPECT_EQ(model.Stats().violations, 0);
    }
}

TEST(UpgradeWorker, LinkLostWhileProgrammingClosesTheDialogWithoutFinish)
{
    // Six packets are the query, select and write for blocks 0 and 1, and the select of block 2,
    // so the line goes while block 2 is still unwritten.
    EmulatorHarness emulator(emu::DeviceConfig{}, PlanOf({"hangup:after=6"}));
    emulator.MakePortOne();
    Upgrade up(MakeImage(5000));
    up.Run();
    EXPECT_EQ(up.backend.closeRequests, 1);
    EXPECT_EQ(up.backend.endResult, IDCANCEL);  // the posted close ran the close handling
    EXPECT_EQ(up.Text(), texts::kReady);
    // A box tells why before the dialog goes: the scanner is left half-written.
    ASSERT_EQ(up.backend.boxes.size(), 1u);
    EXPECT_EQ(up.backend.boxes[0].kind, "stop");
    EXPECT_EQ(up.backend.boxes[0].text, texts::kLinkLostWhileWriting);
    EXPECT_FALSE(up.StepControlsEnabled());
    EXPECT_EQ(up.dlg.m_pWorker, nullptr);
    EXPECT_TRUE(CSerialLink::IsOpen());          // left for the next reopen
    EXPECT_FALSE(emulator.Stop().Stats().finished);
}

TEST(UpgradeWorker, FileChangedAfterChoosingIsRefusedBeforeAnyBlock)
{
    // Each change runs after the constructor has written and chosen the file but before Upgrade is
    // pressed, so the worker finds something other than what was confirmed.
    const std::vector<std::pair<const char*, std::function<void(Upgrade&)>>> changes = {
        {"emptied", [](Upgrade& up) { up.dir.Write("data.krn", {}); }},
        {"removed", [](Upgrade& up) { std::remove(up.dlg.m_strFilePath.c_str()); }},
        {"grown past the buffers", [](Upgrade& up) { up.dir.Write("data.krn", MakeImage(8389121)); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        EmulatorHarness emulator;
        emulator.MakePortOne();
        Upgrade up(MakeImage(6000));
        change(up);
        up.Run();
        EXPECT_EQ(up.Text(), texts::kNoDevice);
        EXPECT_TRUE(up.StepControlsEnabled());
        // Not even the query was sent: the file is read before the scanner is spoken to. The
        // operator sees the same text as for a silent scanner.
        EXPECT_TRUE(emulator.Stop().Stats().packets.empty());
    }
}

TEST(UpgradeWorker, SilentScannerEndsAsNoDeviceWithControlsBack)
{
    RawPty silent;
    silent.MakePortOne();
    WireRecorder wire;
    Upgrade up(MakeImage(1000));
    up.Run();
    EXPECT_EQ(up.Text(), texts::kNoDevice);
    EXPECT_TRUE(up.StepControlsEnabled());
    const auto sent = wire.Sent();
    ASSERT_EQ(sent.size(), 12u);  // one query, then eleven checks
    // The first 14 characters are five bytes. The length 0C is 12: the 8 bytes of framing and a
    // four-byte payload.
    EXPECT_EQ(sent[1].substr(0, 14), "24 24 0C 00 F2");
}

// The stop handshake in each phase: the worker ends, shows what its phase shows, and nothing
// deadlocks although the worker keeps sending calls to the window's thread.
TEST(StopHandshake, StopsTheWorkerInEveryPhase)
{
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        emu::LineTiming timing;
        std::function<bool(WireRecorder&)> when;
        void (CUpgradeDlg::*handler)();
        std::string_view text;
        bool finishSent;
    };
    auto sent = [](const char* command, long times) {
        // The command and the count are captured by value because the returned function is called
        // long after sent has returned. The test is "at least", as the worker can send several
        // packets between two polls.
        return [=](WireRecorder& w) { return w.Count(command) >= times; };
    };
    // The 115200 baud timing holds the worker in its phase: at ten bits a byte, one 520-byte write
    // takes about 45 ms, and the file has 40 blocks. A stop while programming sends no finish
    // packet, but a stop during verification still does.
    const Case cases[] = {
        {"identification", {"checksum:cmd=fa,count=0"}, {}, sent("FA", 3), &CUpgradeDlg::OnOK, texts::kNoDevice, false},
        {"fallback", {"noquery", "drop:cmd=f2,count=0"}, {}, sent("F2", 1), &CUpgradeDlg::OnCancel, texts::kNoDevice, false},
        {"programming", {}, {115200, 0, 0}, sent("F7", 5), &CUpgradeDlg::OnClose, texts::kReady, false},
        {"verification", {}, {115200, 0, 0}, sent("F9", 2), &CUpgradeDlg::OnOK, texts::kAborted, true},
        {"ramp", {}, {}, sent("FF", 1), &CUpgradeDlg::OnOK, texts::kSuccess, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatorHarness emulator(emu::DeviceConfig{}, PlanOf(c.faults), c.timing);
        emulator.MakePortOne();
        WireRecorder wire;
        Upgrade up(MakeImage(20000));
        // The ramp has about 25 steps, so 20 ms each makes it last near half a second, long enough
        // for the stop to land inside it. With no pause it could be over before the handler ran.
        up.dlg.m_nRampPauseMs = 20;
        up.StopWhen([&] { return c.when(wire); }, c.handler);
        EXPECT_EQ(up.dlg.m_pWorker, nullptr);
        EXPECT_TRUE(up.backend.endResult.has_value());
        EXPECT_EQ(up.Text(), c.text);
        EXPECT_EQ(emulator.Stop().Stats().finished, c.finishSent);
        if (c.text == texts::kSuccess) {
            // The upgrade was complete: the stop ended the ramp at its next step.
            const auto& p = up.backend.progress;
            // Guards the index below, which would wrap round if fewer than two positions had been
            // shown.
            ASSERT_GE(p.size(), 2u);
            EXPECT_NE(p[p.size() - 2], 96);  // a whole ramp ends 92, 96, 100
        }
    }
}

// Messages flow while the handshake waits, so a second Quit, Escape or close box, and the
// worker's own close request after a lost link, arrive inside it. Each must end the dialog once
// and never leave the outer wait waiting for a done signal an inner one took.
TEST(StopHandshake, PressedTwiceInTheRampOrAsTheLinkDies)
{
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        const char* when;  // the command that, once sent, puts the worker where we want it
        long times;
        void (CUpgradeDlg::*handler)();
        int result;
        std::string_view text;
    };
    const Case cases[] = {
        {"Quit in the ramp", {}, "FF", 1, &CUpgradeDlg::OnOK, IDOK, texts::kSuccess},
        {"Escape in the ramp", {}, "FF", 1, &CUpgradeDlg::OnCancel, IDCANCEL, texts::kSuccess},
        {"close box in the ramp", {}, "FF", 1, &CUpgradeDlg::OnClose, IDCANCEL, texts::kSuccess},
        // The scanner goes quiet after the second block's select: the worker waits out a read
        // deadline, then posts its close request while the handshake waits.
        {"Quit as the link dies", {"silent:after=4"}, "F7", 2, &CUpgradeDlg::OnOK, IDOK, texts::kReady},
        {"Escape as the link dies", {"silent:after=4"}, "F7", 2, &CUpgradeDlg::OnCancel, IDCANCEL, texts::kReady},
        {"close box as the link dies", {"silent:after=4"}, "F7", 2, &CUpgradeDlg::OnClose, IDCANCEL, texts::kReady},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatorHarness emulator(emu::DeviceConfig{}, PlanOf(c.faults));
        emulator.MakePortOne();
        WireRecorder wire;
        Upgrade up(MakeImage(6000));
        // The long ramp pause and the short read deadline both serve the timing here: the ramp is
        // still running when the handlers come, and the dying link is noticed while they wait.
        up.dlg.m_nRampPauseMs = 200;
        up.dlg.m_link.m_nReadTimeoutMs = 300;
        up.dlg.OnUpgrade();
        while (wire.Count(c.when) < c.times && up.dlg.m_pWorker && !up.dlg.m_pWorker->HasEnded())
            up.backend.DispatchOneMessage(5);
        // It is queued before the direct call because that call does not return until the worker
        // has ended; posted afterwards, it would arrive with nothing left to stop.
        up.backend.Post([&] { (up.dlg.*c.handler)(); });  // the second press, handled inside the first
        (up.dlg.*c.handler)();
        EXPECT_EQ(up.backend.endResult, c.result);
        EXPECT_EQ(up.dlg.m_pWorker, nullptr);
        EXPECT_EQ(up.Text(), c.text);
    }
}

// The worker gives Upgrade back with the first of its last calls to the window; a click taken
// right then must not make the window wait for a worker that waits for the window.
TEST(StopHandshake, UpgradePressedTheMomentItComesBack)
{
    EmulatorHarness emulator;
    emulator.MakePortOne();
    WireRecorder wire;
    Upgrade up(MakeImage(3000));
    bool clicked = false;
    up.backend.onEnable = [&](int id, bool enable) {
        // The second upgrade enables the control again when it ends. The flag lets only the first
        // of these count as a click; otherwise every run would start another and the finish count
        // of 2 would not hold.
        if (id == IDC_UPGRADE && enable && !clicked) {
            clicked = true;
            up.backend.Post([&] { up.dlg.OnUpgrade(); });
        }
    };
    up.dlg.OnUpgrade();
    // Before the click there is nothing to wait for but the control coming back; after it, the
    // loop pumps until the current worker has ended. RunUntilWorkerDone then sees the second
    // upgrade through.
    while (!clicked || (up.dlg.m_pWorker && !up.dlg.m_pWorker->HasEnded()))
        up.backend.DispatchOneMessage(5);
    up.backend.RunUntilWorkerDone(up.dlg);
    EXPECT_EQ(up.Text(), texts::kSuccess);
    EXPECT_EQ(wire.Count("FF"), 2);  // both upgrades ran to their finish
    EXPECT_TRUE(up.StepControlsEnabled());
}

TEST(StopHandshake, QuitWithoutWorkerTouchesNoSignal)
{
    RecordingBackend backend;
    CUpgradeDlg dlg(&backend);
    // The event is global and an earlier stop may have left it set, so it is reset first;
    // otherwise the last check could fail for a reason outside this test.
    g_evStopQuery.ResetEvent();
    dlg.OnOK();
    EXPECT_EQ(backend.endResult, IDOK);
    EXPECT_FALSE(StopRequested(g_evStopQuery));
}

TEST(ProductRules, CapacityIsExactOverEveryExponent)
{
    for (unsigned e = 0; e < 256; ++e) {
        EXPECT_FALSE(TooLargeForFlash(65536, e)) << e;
        // Below 31 the limit is checked on both sides: for e = 0, 65537 bytes fit and 65538 do
        // not. From 31 up, even a file of 2^31 bytes must fit, so an exponent too large to shift
        // by must not turn into a small limit. The 64-bit type keeps the sums here from
        // overflowing.
        if (e < 31) {
            const std::int64_t limit = 65536 + (std::int64_t{1} << e);
            EXPECT_FALSE(TooLargeForFlash(limit, e)) << e;
            EXPECT_TRUE(TooLargeForFlash(limit + 1, e)) << e;
        } else {
            EXPECT_FALSE(TooLargeForFlash(std::int64_t{1} << 31, e)) << e;
        }
    }
    EXPECT_FALSE(TooLargeForFlash(2162688, 21));
    EXPECT_TRUE(TooLargeForFlash(2162689, 21));
}

TEST(ProductRules, ProgressPositionsAndTinyFiles)
{
    EXPECT_EQ(ProgramProgressPos(0, 512, 1025), 2);
    EXPECT_EQ(ProgramProgressPos(1, 512, 1025), 52);
    // 1025 bytes make three blocks, the last holding a single byte. Its position is 104, so the
    // function's result can pass 100 and a caller must not take 100 as its upper bound.
    EXPECT_EQ(ProgramProgressPos(2, 512, 1025), 104);
    EXPECT_EQ(ProgramProgressPos(4095, 512, 2097152), 100);
    EXPECT_EQ(VerifyProgressPos(1024, 512, 1048576), 52);
    EXPECT_EQ(VerifyProgressPos(2047, 512, 1048576), 100);
    // Files too short for the formula's divisor: block 0 is the only block and shows 2.
    EXPECT_EQ(ProgramProgressPos(0, 512, 49), 2);
    EXPECT_EQ(VerifyProgressPos(0, 512, 51), 2);
    EXPECT_EQ(VerifyProgressPos(0, 512, 1), 2);
}

}  // namespace
