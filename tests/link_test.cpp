#include "app/UpgradeDlg.h"
#include "link/CloseDraining.h"
#include "link/DeviceText.h"
#include "link/PortNames.h"
#include "link/SerialLink.h"
#include "link/UdevRule.h"
#include "link/WindowsDeviceId.h"
#include "tests/support/EmulatorHarness.h"
#include "tests/support/RecordingBackend.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { pty.MakePortOne(); }
    void TearDown() override { link.Close(); }
    RawPty pty;
    CSerialLink link;
};

TEST_F(LinkTest, ReadOfBytesAlreadyThereReturnsAtOnce)
{
    ASSERT_TRUE(link.Open(1));
    pty.Write("01 02 03 04");
    std::uint8_t buf[4];
    const auto t = Clock::now();
    EXPECT_EQ(link.Read(buf, 4), 4);
    EXPECT_LT(MsSince(t), 500);
    EXPECT_EQ(Hex(buf, 4), "01 02 03 04");
}

TEST_F(LinkTest, SilentPortEndsTheReadJustAfterTheDeadlineWithWhatCame)
{
    ASSERT_TRUE(link.Open(1));
    std::uint8_t buf[10];
    auto t = Clock::now();
    EXPECT_EQ(link.Read(buf, 1), 0);
    EXPECT_GE(MsSince(t), 1000);
    EXPECT_LT(MsSince(t), 1500);

    pty.Write("AA F6 00");
    t = Clock::now();
    EXPECT_EQ(link.Read(buf, 10), 3);  // a partial read reports its count
    EXPECT_GE(MsSince(t), 1000);
}

// A line that takes a packet only in part (flow control, a slow adapter, a full queue) must
// still get all of it, in order. The pseudo-terminal's queue fills while nobody reads it; the
// reader starts late, and until then each write is taken only in part or not at all.
TEST_F(LinkTest, WriteTakenInPartStillSendsTheWholePacketInOrder)
{
    ASSERT_TRUE(link.Open(1));
    constexpr int kPackets = 64;
    std::string expected;
    std::vector<std::vector<std::uint8_t>> packets;
    for (int k = 0; k < kPackets; ++k) {
        std::vector<std::uint8_t> packet(520);
        for (std::size_t i = 0; i < packet.size(); ++i)
            packet[i] = static_cast<std::uint8_t>(k * 31 + i * 7);
        expected += (expected.empty() ? "" : " ") + Hex(packet.data(), packet.size());
        packets.push_back(std::move(packet));
    }
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (std::string chunk; !(chunk = pty.ReadAvailable(500)).empty();)
            received += (received.empty() ? "" : " ") + chunk;
    });
    for (const auto& packet : packets)
        EXPECT_TRUE(link.Write(packet.data(), static_cast<std::int16_t>(packet.size())));
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the packets arrived altered or out of order";
}

TEST_F(LinkTest, ClosedPortNeitherReadsNorWritesNorWaits)
{
    std::uint8_t buf[4] = {1, 2, 3, 4};
    const auto t = Clock::now();
    EXPECT_EQ(link.Read(buf, 4), 0);
    EXPECT_FALSE(link.Write(buf, 4));
    EXPECT_LT(MsSince(t), 100);
}

TEST_F(LinkTest, PortIsOursAlone)
{
    ASSERT_TRUE(link.Open(1));
    const int other = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other >= 0) {  // root gets past TIOCEXCL; the lock still stops it
        EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    link.Close();

    // And a port another program holds is refused, with a reason the caller can tell.
    const int holder = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(link.Open(1));
    EXPECT_EQ(CSerialLink::LastOpenError(), EBUSY);
    ::close(holder);
    EXPECT_TRUE(link.Open(1));
}

TEST_F(LinkTest, FailedOpenLeavesNoPortOpen)
{
    ASSERT_TRUE(link.Open(1));
    SetPortTable({{pty.Path(), "", pty.Path()}, {"/dev/kelmo-no-such-port", "", "/dev/kelmo-no-such-port"}});
    EXPECT_FALSE(link.Open(2));
    EXPECT_EQ(CSerialLink::LastOpenError(), ENOENT);
    EXPECT_FALSE(CSerialLink::IsOpen());
    EXPECT_FALSE(link.Open(7));  // beyond the table
}

TEST_F(LinkTest, VanishedDeviceEndsTheReadWithWhatItHas)
{
    ASSERT_TRUE(link.Open(1));
    pty.Write("AA");
    std::thread unplug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.CloseMaster();
    });
    std::uint8_t buf[8];
    const auto t = Clock::now();
    EXPECT_EQ(link.Read(buf, 8), 1);
    EXPECT_LT(MsSince(t), 900);  // not the whole deadline, and no busy loop after it
    unplug.join();
    EXPECT_FALSE(link.Write(buf, 1));
}

TEST_F(LinkTest, CloseLetsTheLastPacketLeave)
{
    ASSERT_TRUE(link.Open(1));
    const std::uint8_t finish[] = {0x24, 0x24, 0x0C, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x54, 0x0D, 0x0A};
    ASSERT_TRUE(link.Write(finish, sizeof finish));
    link.Close();
    EXPECT_EQ(pty.ReadAvailable(), "24 24 0C 00 FF 01 00 00 00 54 0D 0A");
}

// A device that stops reading (an adapter whose far end is gone) holds a write only as long
// as the line would need for its bytes, not the whole write deadline.
TEST_F(LinkTest, WriteThatMakesNoProgressEndsAtTheLinesPace)
{
    ASSERT_TRUE(link.Open(1));
    const std::vector<std::uint8_t> chunk(4096, 0x55);
    int writes = 0;
    while (link.Write(chunk.data(), static_cast<std::int16_t>(chunk.size())) && ++writes < 1000) {
    }
    ASSERT_LT(writes, 1000) << "nobody reads the terminal, yet its queue never filled";
    const std::uint8_t finish[12] = {};
    const auto t = Clock::now();
    EXPECT_FALSE(link.Write(finish, sizeof finish));
    EXPECT_GE(MsSince(t), CSerialLink::kWriteMarginMs);
    EXPECT_LT(MsSince(t), CSerialLink::kWriteTimeoutMs / 2);
}

// A USB device pulled out may give no hang-up at all (cdc_acm): its node going away is then
// the only sign, and the link must not wait out its deadlines for it.
TEST_F(LinkTest, NodeThatVanishedEndsReadsAndWritesAtOnce)
{
    TempDir dir;
    const std::string node = dir.Path() + "/ttyACM9";
    ASSERT_EQ(symlink(pty.Path().c_str(), node.c_str()), 0);
    SetPortTable({{node, "", node}});
    ASSERT_TRUE(link.Open(1));
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::unlink(node.c_str());
    });
    std::uint8_t buf[8] = {};
    const auto t = Clock::now();
    EXPECT_EQ(link.Read(buf, 8), 0);
    EXPECT_LT(MsSince(t), 600);
    unplug.join();
    EXPECT_FALSE(link.Write(buf, 1));
    link.Close();
    EXPECT_TRUE(link.Open(1) == false);  // and a port that is gone is not opened again
}

// The close as each platform does it, on a port that records what is asked of it.
struct RecordedPort {
    std::vector<long> queue;  // what QueuedOutput answers, one per call; the last one stays
    std::uint32_t now = 0;
    std::string calls;
    long QueuedOutput()
    {
        const long q = queue.front();
        if (queue.size() > 1)
            queue.erase(queue.begin());
        return q;
    }
    void WaitSent() { calls += "sent "; }
    void DiscardOutput() { calls += "discard-output "; }
    void DropInput() { calls += "drop-input "; }
    void Release() { calls += "release"; }
    std::uint32_t Now() { return now; }
    void Nap() { ++now; }
};

TEST(CloseDraining, WaitsForOutputToLeaveBoundedAndDiscardsOnlyWhatCannotLeave)
{
    struct Case {
        const char* name;
        std::vector<long> queue;
        bool drained;
        std::uint32_t naps;
        const char* calls;
    } const cases[] = {
        {"queue empties", {12, 12, 3, 0}, true, 3, "sent drop-input release"},
        {"nothing queued", {0}, true, 0, "sent drop-input release"},
        // What can never leave is thrown away, or the kernel's own close would wait on it.
        {"a device that stopped reading", {12}, false, 50, "discard-output drop-input release"},
        {"a device that is gone", {12, -1}, false, 1, "discard-output drop-input release"},
    };
    for (const Case& c : cases) {
        RecordedPort port;
        port.queue = c.queue;
        EXPECT_EQ(CloseDraining(port, 50), c.drained) << c.name;
        EXPECT_EQ(port.now, c.naps) << c.name;
        EXPECT_EQ(port.calls, c.calls) << c.name;
    }
}

// What a USB device says of itself reaches a terminal as text to read, never as commands to it.
TEST(DeviceText, ControlsAndBrokenBytesAreShownNotObeyed)
{
    struct Case {
        const char* name;
        std::string device;
        std::string shown;
        std::size_t width;
    } const cases[] = {
        {"plain", "A50285BI", "A50285BI", 8},
        {"a window title", "K\x1b]2;title\x07", "K\\x1b]2;title\\x07", 17},
        {"a C1 control in UTF-8", "K\xc2\x9b" "2J", "K\\xc2\\x9b2J", 11},
        {"a byte that is no UTF-8", "K\xff!", "K\\xff!", 6},
        {"a truncated character", "K\xe2\x82", "K\\xe2\\x82", 9},
        {"letters beyond ASCII, kept and counted once", "Škoda €", "Škoda €", 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShownText(c.device), c.shown) << c.name;
        EXPECT_EQ(ShownWidth(ShownText(c.device)), c.width) << c.name;
    }
}

// A slot per port, as sysfs places each tty: the two ports of a dual adapter are two sockets.
TEST(UsbSlot, FromTheSysfsPathOfEachPort)
{
    const struct {
        const char* path;
        const char* slot;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3/1-1.3:1.0/ttyUSB0", "1-1.3"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3/1-1.3:1.1/ttyUSB1", "1-1.3:1.1"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0", "3-2"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.2", "3-2:1.2"},
        {"/sys/devices/platform/dummy_hcd.0/usb1/1-1/1-1:2.0/tty/ttyACM0", "1-1"},  // a gadget's second configuration
        {"/sys/devices/pnp0/00:04/tty/ttyS0", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UsbSlotOfSysfsPath(c.path), c.slot) << c.path;
}

// The identity of a Windows serial port, from the ids Windows keeps for its device.
TEST(WindowsDeviceId, UsbIdentityFromInstanceAndHardwareIds)
{
    struct Case {
        const char* id;
        bool usb;
        std::uint16_t vid, pid;
        const char* serial;
        int interface;
    } const cases[] = {
        {"USB\\VID_1A86&PID_7523\\5&2C3F1A0&0&3", true, 0x1a86, 0x7523, "", -1},
        {"USB\\VID_0403&PID_6001\\A50285BI", true, 0x0403, 0x6001, "A50285BI", -1},
        {"USB\\VID_2341&PID_8036&MI_00\\6&3A7C1F2&0&0000", true, 0x2341, 0x8036, "", 0},
        {"USB\\VID_2341&PID_8036&MI_02\\6&3A7C1F2&0&0002", true, 0x2341, 0x8036, "", 2},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", true, 0x0403, 0x6001, "A50285BI", 0},
        {"usb\\vid_0403&pid_6015\\dk0ab1cd", true, 0x0403, 0x6015, "dk0ab1cd", -1},
        {"USB\\VID_0403&PID_6001", true, 0x0403, 0x6001, "", -1},  // a hardware id: no instance part
        {"ACPI\\PNP0501\\1", false, 0, 0, "", -1},
        {"USB\\VID_04G3&PID_6001\\X", false, 0, 0, "", -1},
        {"USB\\VID_0403", false, 0, 0, "", -1},
        {"garbage", false, 0, 0, "", -1},
        {"", false, 0, 0, "", -1},
    };
    for (const Case& c : cases) {
        WindowsUsbId id;
        EXPECT_EQ(ParseWindowsDeviceId(c.id, id), c.usb) << c.id;
        if (!c.usb)
            continue;
        EXPECT_EQ(id.vid, c.vid) << c.id;
        EXPECT_EQ(id.pid, c.pid) << c.id;
        EXPECT_EQ(id.serial, c.serial) << c.id;
        EXPECT_EQ(id.interface, c.interface) << c.id;
    }
}

TEST(ReopenPort, FailureTellsTheOperatorAndLeavesTheLinkClosed)
{
    SetPortTable({{"/dev/kelmo-no-such-port", "", "/dev/kelmo-no-such-port"}});
    RecordingBackend backend;
    CUpgradeDlg dlg(&backend);
    EXPECT_EQ(dlg.ReopenPort(), 0);
    ASSERT_EQ(backend.boxes.size(), 1u);
    EXPECT_EQ(backend.boxes[0].kind, "app");
    EXPECT_EQ(backend.boxes[0].text, "Faied to open port!");
    EXPECT_FALSE(CSerialLink::IsOpen());
}

TEST(ReopenPort, OpensTheEmulatorsPort)
{
    EmulatorHarness emulator;
    emulator.MakePortOne();
    RecordingBackend backend;
    CUpgradeDlg dlg(&backend);
    EXPECT_EQ(dlg.ReopenPort(), 1);
    EXPECT_TRUE(backend.boxes.empty());
    const std::uint8_t query[] = {0x24, 0x24, 0x08, 0x00, 0xFA, 0x4A, 0x0D, 0x0A};
    EXPECT_EQ(dlg.SendBytes(query, sizeof query), 1);
    std::uint8_t reply[10];
    EXPECT_EQ(dlg.ReceiveBytes(reply, 10), 10);
    EXPECT_EQ(Hex(reply, 2), "AA FA");
    dlg.CloseLink();
}

}  // namespace

namespace {

PortInfo Usb(const std::string& device, std::uint16_t vid, std::uint16_t pid, const std::string& serial)
{
    PortInfo port(device, "Scanner", device);
    port.vid = vid;
    port.pid = pid;
    port.serial = serial;
    return port;
}

TEST(FindUsbPort, PicksTheOnePortWithThatIdentityOrSaysWhich)
{
    const std::vector<PortInfo> ports = {
        PortInfo("/dev/ttyS0", "", "/dev/ttyS0"),
        Usb("/dev/ttyACM0", 0x1a86, 0x7523, "A1"),
        Usb("/dev/ttyACM1", 0x1a86, 0x7523, "B2"),
        Usb("/dev/ttyUSB0", 0x0403, 0x6001, "FT:9"),
    };
    struct Case {
        const char* selector;
        const char* device;  // "" when refused
        const char* error;
    };
    const Case cases[] = {
        {"usb:0403:6001", "/dev/ttyUSB0", ""},
        {"usb:1A86:7523:B2", "/dev/ttyACM1", ""},
        {"usb:0403:6001:FT:9", "/dev/ttyUSB0", ""},  // serial numbers may hold colons
        {"usb:1a86:7523", "", "matches several ports: /dev/ttyACM0 (1a86:7523:A1), /dev/ttyACM1 (1a86:7523:B2)"},
        {"usb:1a86:7523:C3", "", "no USB serial port matches usb:1a86:7523:C3; there are /dev/ttyACM0"},
        {"usb:1a86", "", "is not usb:VID:PID"},
        {"usb", "", "is not usb:VID:PID"},
        {"usb:xyz:7523", "", "is not usb:VID:PID"},
    };
    for (const Case& c : cases) {
        std::string device, error;
        EXPECT_EQ(FindUsbPort(ports, c.selector, device, error), *c.device != 0) << c.selector;
        EXPECT_EQ(device, c.device) << c.selector;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.selector << ": " << error;
    }
}

}  // namespace

namespace {

TEST(UdevRule, OneScannerForTheUserAtTheDeskAndNoneForModemManager)
{
    PortInfo scanner = Usb("/dev/ttyACM0", 0x1a86, 0x7523, "K7-0001");
    scanner.description = "Diagnostic Scanner\n";
    std::string rule, error;
    ASSERT_TRUE(MakeUdevRule(scanner, true, rule, error)) << error;
    const std::string last = rule.substr(rule.rfind('#'));
    EXPECT_NE(rule.find("# Diagnostic Scanner  (1a86:7523, serial K7-0001)\n"), std::string::npos) << rule;
    EXPECT_NE(rule.find("\nSUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1a86\", ATTRS{idProduct}==\"7523\", ATTRS{serial}==\"K7-0001\", "
                        "TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"),
              std::string::npos)
        << rule;
    EXPECT_EQ(rule.find("MODE"), std::string::npos);  // nothing world-writable
    ASSERT_TRUE(MakeUdevRule(scanner, false, rule, error));
    EXPECT_EQ(rule.find("ATTRS{serial}"), std::string::npos);

    // Only USB devices, and nothing from the device that could change what the rule says.
    struct Refusal {
        PortInfo port;
        bool withSerial;
        const char* error;
    };
    const Refusal refusals[] = {
        {PortInfo("/dev/ttyS0", "", "/dev/ttyS0"), false, "is not a USB device"},
        {Usb("/dev/ttyACM1", 0x1a86, 0x7523, "A\", MODE=\"0666"), true, "cannot be put in a rule safely"},
        {Usb("/dev/ttyACM2", 0x1a86, 0x7523, ""), true, "reports no serial number"},
    };
    for (const Refusal& r : refusals) {
        EXPECT_FALSE(MakeUdevRule(r.port, r.withSerial, rule, error)) << r.port.device;
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }
}

}  // namespace
