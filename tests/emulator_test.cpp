// The emulated scanner, driven through the real serial link.
#include "emulator/FaultPlan.h"
#include "link/SerialLink.h"
#include "protocol/BuildCommand.h"
#include "protocol/Commands.h"
#include "tests/support/EmulatorHarness.h"

#include <gtest/gtest.h>

namespace {

// The host end of one emulator. Exchange frames each request, sends it over the real link and
// returns whatever came back as hex text, so the tests compare replies as strings.
class Host {
public:
    explicit Host(const EmulatorHarness& emulator)
    {
        emulator.MakePortOne();
        // Several cases expect no answer and then wait out the whole read deadline, so it is kept
        // to 300 ms. It has to be set before the first read.
        link.m_nReadTimeoutMs = 300;
        opened = link.Open(1);
    }
    ~Host() { link.Close(); }
    // replyBytes is the most that is read, not what must arrive: a short reply gives shorter text
    // and silence gives an empty string. Zero sends the packet without reading.
    std::string Exchange(std::uint8_t command, std::vector<std::uint8_t> payload, std::size_t replyBytes)
    {
        std::uint8_t packet[600];
        BuildCommand(static_cast<std::uint16_t>(payload.size()), command, payload.data(), packet);
        // The frame adds 8 bytes to the payload: two 0x24, a two-byte length, the command, the
        // checksum and CR LF. A 512-byte block thus makes 520, which fits the 600-byte buffer.
        link.Write(packet, static_cast<std::int16_t>(payload.size() + 8));
        std::vector<std::uint8_t> reply(replyBytes + 16);
        const int n = replyBytes ? link.Read(reply.data(), static_cast<std::int16_t>(replyBytes)) : 0;
        return Hex(reply.data(), static_cast<std::size_t>(n));
    }
    // The block number goes low byte first, so block 257 is sent as 01 01 00 00. The two top bytes
    // stay zero, which limits this helper to 65535.
    std::string Select(int block) { return Exchange(CMD_SET_BLOCK, {std::uint8_t(block), std::uint8_t(block >> 8), 0, 0}, 5); }
    std::string Write(std::uint8_t fill) { return Exchange(CMD_WRITE_BLOCK, std::vector<std::uint8_t>(512, fill), 5); }
    CSerialLink link;
    bool opened = false;
};


TEST(Emulator, ScriptedSessionWritesReadsAndFinishes)
{
    emu::DeviceConfig config;
    config.productId = 0x0A0B0C0D;
    EmulatorHarness emulator(config);
    Host host(emulator);
    ASSERT_TRUE(host.opened);
    // The length 05 00 is low byte first but the product id is high byte first. The byte 15 is
    // exponent 21, and EC is the low byte of the sum of all bytes before it.
    EXPECT_EQ(host.Exchange(CMD_QUERY_DEVICE, {}, 10), "AA FA 05 00 0A 0B 0C 0D 15 EC");
    EXPECT_EQ(host.Exchange(CMD_CHECK_PRODUCT, {1, 2, 3, 4}, 9), "AA F2 04 00 0A 0B 0C 0D CE");
    EXPECT_EQ(host.Select(3), "AA F6 00 00 A0");
    EXPECT_EQ(host.Write(0x42), "AA F7 00 00 A1");
    EXPECT_EQ(host.Select(3), "AA F6 00 00 A0");
    const std::string read = host.Exchange(CMD_READ_BLOCK, {}, 517);
    EXPECT_EQ(read.substr(0, 17), "AA F9 00 02 42 42");
    host.Exchange(CMD_FINISH, {3, 0, 0, 0}, 0);
    host.link.Close();

    const auto& model = emulator.Stop();
    EXPECT_EQ(model.Stats().violations, 0);
    EXPECT_EQ(model.Stats().blocksWritten, 1);
    EXPECT_TRUE(model.Stats().finished);
    EXPECT_EQ(model.Stats().finishBlock, 3);
}

TEST(Emulator, LongQueryCarriesTheExponentAtByte15)
{
    emu::DeviceConfig config;
    config.longQuery = true;
    config.flashExponent = 23;
    EmulatorHarness emulator(config);
    Host host(emulator);
    const std::string reply = host.Exchange(CMD_QUERY_DEVICE, {}, 1029);
    EXPECT_EQ(reply.substr(0, 11), "AA FA 00 04");
    // Each byte takes three characters in the hex text, so byte 15 after the 4-byte header starts
    // at character 57. Exponent 23 is 0x17.
    EXPECT_EQ(reply.substr(3 * (4 + 15), 2), "17");
}

TEST(Emulator, CountsMalformedPacketsAndAnswersNone)
{
    EmulatorHarness emulator;
    Host host(emulator);
    // Each packet has one error only. The right checksum for the first is 4A; the third declares 9
    // bytes, and its checksum 4B is right for that length.
    const std::uint8_t bad[] = {0x24, 0x24, 0x08, 0x00, 0xFA, 0x4B, 0x0D, 0x0A,  // checksum
                                0x24, 0x24, 0x08, 0x00, 0xFA, 0x4A, 0x0D, 0x0D,  // line end
                                0x24, 0x24, 0x09, 0x00, 0xFA, 0x00, 0x4B, 0x0D, 0x0A};  // length for the command
    host.link.Write(bad, sizeof bad);
    std::uint8_t reply[8];
    EXPECT_EQ(host.link.Read(reply, 8), 0);
    EXPECT_EQ(emulator.Stop().Stats().violations, 3);
}

TEST(Emulator, EachFaultShowsOnTheWire)
{
    struct Case {
        const char* fault;
        std::function<std::string(Host&)> exchange;
        std::string expected;
    };
    const Case cases[] = {
        {"refuse:block=2,count=2", [](Host& h) { h.Select(2); h.Write(1); h.Select(2); h.Write(1); h.Select(2); return h.Write(1); },
         "AA F7 00 00 A1"},
        {"refuse:block=2", [](Host& h) { h.Select(2); return h.Write(1); }, "55 F7 00 00"},
        {"checksum:cmd=f6", [](Host& h) { return h.Select(0); }, "AA F6 00 00 A1"},
        {"echo:cmd=f6", [](Host& h) { return h.Select(0); }, "AA F7 00 00 A0"},
        {"garbage:cmd=f6", [](Host& h) { return h.Exchange(CMD_SET_BLOCK, {0, 0, 0, 0}, 13); }, "13 37 03 00 DE AD BE EF AA F6 00 00 A0"},
        {"drop:cmd=f6", [](Host& h) { return h.Select(0); }, ""},
        {"oversize:cmd=f6", [](Host& h) { return h.Select(0).substr(0, 11); }, "AA F6 4C 04"},
        {"silent:after=1", [](Host& h) { h.Select(0); return h.Select(0); }, ""},
        {"noquery", [](Host& h) { return h.Exchange(CMD_QUERY_DEVICE, {}, 10); }, ""},
        {"foreign:id=01020304", [](Host& h) { return h.Exchange(CMD_QUERY_DEVICE, {}, 10); }, "AA FA 05 00 01 02 03 04 15 C8"},
        {"flip:block=1", [](Host& h) { h.Select(1); h.Write(0); h.Select(1); return h.Exchange(CMD_READ_BLOCK, {}, 6).substr(12); }, "00 01"},
        {"hangup:after=1", [](Host& h) { h.Select(0); return h.Select(0); }, ""},
    };
    for (const Case& c : cases) {
        EmulatorHarness emulator(emu::DeviceConfig{}, PlanOf({c.fault}));
        Host host(emulator);
        ASSERT_TRUE(host.opened) << c.fault;
        EXPECT_EQ(c.exchange(host), c.expected) << c.fault;
        host.link.Close();
        // Dropped, silent and hung-up cases all expect an empty reply, so the recorded fault shows
        // that the planned one really fired.
        EXPECT_GE(emulator.Stop().Stats().faults.size(), 1u) << c.fault;
    }
}

TEST(Emulator, SeededRandomPlanReplaysIdentically)
{
    auto run = [](std::uint64_t seed) {
        EmulatorHarness emulator(emu::DeviceConfig{}, PlanOf({"checksum:p=0.3", "refuse:p=0.3"}, seed));
        Host host(emulator);
        std::string trace;
        for (int b = 0; b < 30; ++b)
            trace += host.Select(b) + "|" + host.Write(std::uint8_t(b)) + "\n";
        return trace;
    };
    const std::string first = run(42);
    EXPECT_EQ(first, run(42));
    // Without this, a plan that ignored its seed would pass the check above.
    EXPECT_NE(first, run(43));
}

}  // namespace
