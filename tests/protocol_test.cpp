#include "protocol/BuildCommand.h"
#include "protocol/Commands.h"
#include "protocol/ReplyReader.h"
#include "engine/ReplyRules.h"
#include "link/SerialLink.h"
#include "tests/support/EmulatorHarness.h"

#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include <map>
#include <vector>

namespace {

struct PacketCase {
    const char* name;
    std::uint8_t command;
    std::vector<std::uint8_t> payload;
    std::string expected;  // hex, or just the prefix and checksum for long packets
};

TEST(BuildCommand, PacketsAreExactOnTheWire)
{
    const PacketCase cases[] = {
        {"query", CMD_QUERY_DEVICE, {}, "24 24 08 00 FA 4A 0D 0A"},
        {"read", CMD_READ_BLOCK, {}, "24 24 08 00 F9 49 0D 0A"},
        {"select 1", CMD_SET_BLOCK, {1, 0, 0, 0}, "24 24 0C 00 F6 01 00 00 00 4B 0D 0A"},
        {"select 256", CMD_SET_BLOCK, {0, 1, 0, 0}, "24 24 0C 00 F6 00 01 00 00 4B 0D 0A"},
        {"finish 0x1234", CMD_FINISH, {0x34, 0x12, 0, 0}, "24 24 0C 00 FF 34 12 00 00 99 0D 0A"},
        {"check FFFFFFFF", CMD_CHECK_PRODUCT, {0xFF, 0xFF, 0xFF, 0xFF}, "24 24 0C 00 F2 FF FF FF FF 42 0D 0A"},
    };
    for (const auto& c : cases) {
        std::uint8_t packet[16];
        BuildCommand(static_cast<std::uint16_t>(c.payload.size()), c.command, c.payload.data(), packet);
        EXPECT_EQ(Hex(packet, c.payload.size() + 8), c.expected) << c.name;
    }
}

TEST(BuildCommand, WritePacketCarries512BytesAndWrapsItsSum)
{
    for (std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
        std::vector<std::uint8_t> data(512, fill);
        std::uint8_t packet[540];
        BuildCommand(512, CMD_WRITE_BLOCK, data.data(), packet);
        EXPECT_EQ(Hex(packet, 5), "24 24 08 02 F7");
        EXPECT_EQ(packet[517], 0x49) << int(fill);
        EXPECT_EQ(Hex(packet + 518, 2), "0D 0A");
    }
}

// The real link reads what the test, playing the device, writes into the pseudo-terminal.
class LinkSource : public IByteSource {
public:
    int Receive(std::uint8_t* buf, std::uint16_t n) override { return link.Read(buf, static_cast<std::int16_t>(n)); }
    void DropPendingInput() override { link.DropPendingInput(); }
    CSerialLink link;
};

struct ReplyCase {
    const char* name;
    const ReplyRules* rules;
    std::string device;  // bytes the device sends
    ReplyStatus expected;
    std::uint16_t length = 0;
};

std::string Repeat(const std::string& byteHex, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += byteHex + " ";
    return s;
}

const ReplyRules kReadRules = VerifyReadReply(512);

TEST(ReplyReader, JudgesEveryShapeOfReplyOverARealLink)
{
    // A 512-byte read payload of zeros: checksum AA+F9+00+02 = 0xA5.
    const std::string block = Repeat("00", 512);
    const ReplyCase cases[] = {
        {"select accepted", &kProgramSelectReply, "AA F6 00 00 A0", ReplyStatus::Accepted, 0},
        {"write accepted", &kProgramWriteReply, "AA F7 00 00 A1", ReplyStatus::Accepted, 0},
        {"select with a payload byte", &kVerifySelectReply, "AA F6 01 00 00 A1", ReplyStatus::Accepted, 1},
        {"checksum off by one", &kProgramSelectReply, "AA F6 00 00 A1", ReplyStatus::Refused},
        {"wrong marker, frame skipped", &kProgramWriteReply, "55 F7 02 00 01 02 03", ReplyStatus::Refused},
        {"wrong echo, frame skipped", &kProgramSelectReply, "AA F7 00 00 A1", ReplyStatus::Refused},
        {"query with empty payload", &kQueryReply, "AA FA 00 00 A4", ReplyStatus::Refused},
        {"query accepted", &kQueryReply, "AA FA 05 00 0A 0B 0C 0D 15 EC", ReplyStatus::Accepted, 5},
        {"read block accepted", &kReadRules, "AA F9 00 02 " + block + "A5", ReplyStatus::Accepted, 512},
        // The buffer still holds the block above and its checksum: a reply cut short must not
        // be completed by them.
        {"read block cut short behind an equal one", &kReadRules, "AA F9 00 02 " + Repeat("00", 100), ReplyStatus::Refused},
        {"query cut short in its payload", &kQueryReply, "AA FA 05 00 0A 0B", ReplyStatus::Refused},
        {"length cut short", &kProgramSelectReply, "AA F6 00", ReplyStatus::Refused},
        {"foreign frame's length cut short", &kProgramWriteReply, "13 37 10", ReplyStatus::Refused},
        {"read block of 511 bytes", &kReadRules, "AA F9 FF 01 " + Repeat("00", 511) + "A3", ReplyStatus::Refused},
        {"read block with zero length", &kReadRules, "AA F9 00 00 A3", ReplyStatus::Refused},
        {"query longer than the buffer", &kQueryReply, "AA FA 4C 04 " + Repeat("5A", 1101), ReplyStatus::Refused},
        {"select longer than the buffer", &kProgramSelectReply, "AA F6 4C 04 " + Repeat("5A", 1101), ReplyStatus::Refused},
        // Lengths at the edges of each caller's buffer, which is allocated to its exact size.
        {"query filling the buffer, no room for its checksum", &kQueryReply, "AA FA 01 04 " + Repeat("5A", 1026), ReplyStatus::Refused},
        // AA+F9+BC+02 = 0x261: a right checksum, so only its length can refuse it.
        {"read block of 700 bytes", &kReadRules, "AA F9 BC 02 " + Repeat("00", 700) + "61", ReplyStatus::Refused},
        {"read block filling the buffer, no room for its checksum", &kReadRules, "AA F9 00 04 " + Repeat("00", 1025), ReplyStatus::Refused},
        {"select payload filling the buffer exactly", &kProgramSelectReply, "AA F6 10 04 " + Repeat("00", 1040) + "B4",
         ReplyStatus::Accepted, 1040},
        {"silence", &kProgramSelectReply, "", ReplyStatus::Failed},
        {"marker then silence", &kQueryReply, "AA", ReplyStatus::Failed},
        {"huge length, payload never comes (programming)", &kProgramSelectReply, "AA F6 FF FF", ReplyStatus::Failed},
        {"huge length, payload never comes (verify select)", &kVerifySelectReply, "AA F6 FF FF", ReplyStatus::Refused},
        {"foreign frame, discard never comes (query)", &kQueryReply, "13 37 10 00", ReplyStatus::Refused},
        {"foreign frame, discard never comes (programming)", &kProgramWriteReply, "13 37 10 00", ReplyStatus::Failed},
    };
    RawPty pty;
    pty.MakePortOne();
    LinkSource source;
    source.link.m_nReadTimeoutMs = 150;  // keeps the silent cases short
    ASSERT_TRUE(source.link.Open(1));
    // The buffers the callers own, 1040 in programming, 1025 for the query, 1024 in verify, each
    // reused from reply to reply as the callers do, and sized exactly so that ASan sees a byte
    // written past the end.
    std::map<std::size_t, std::vector<std::uint8_t>> buffers;
    for (const auto& c : cases) {
        pty.Write(c.device);
        const bool programming = c.rules == &kProgramSelectReply || c.rules == &kProgramWriteReply;
        const std::size_t capacity = programming ? 1040 : c.rules == &kQueryReply ? 1025 : 1024;
        auto& buf = buffers.try_emplace(capacity, capacity, std::uint8_t{0}).first->second;
        const ReplyResult r = ReadReply(source, *c.rules, buf.data(), capacity);
        EXPECT_EQ(r.status, c.expected) << c.name;
        if (c.expected == ReplyStatus::Accepted) {
            EXPECT_EQ(r.length, c.length) << c.name;
        }
        // Whatever the verdict, nothing of the frame is left to confuse the next exchange.
        std::uint8_t rest[8];
        source.link.m_nReadTimeoutMs = 20;
        EXPECT_EQ(source.link.Read(rest, 8), 0) << c.name << ": bytes left behind";
        source.link.m_nReadTimeoutMs = 150;
    }
    source.link.Close();
}

// A reply that misses its deadline in part must be refused even when what comes late, read
// together with what an earlier reply left in the buffer, would add up to a right frame.
TEST(ReplyReader, NeverCompletesAReplyWithAnEarlierOnesBytes)
{
    struct Case {
        const char* name;
        const ReplyRules* rules;
        std::string earlier;  // an accepted reply that fills the buffer first
        std::string now;      // what comes in time
        std::string late;     // what comes after the read's deadline has passed
    };
    // Verify's select: payload 07 leaves 07 in the buffer; sum AA+F6+01+00+07 = 0x1A8.
    // Programming's select: payload 05 06 leaves 06 at [1]; with 05 in time, 05+06 would make
    // the sum 0x1AD, and the late byte AD would pass for the checksum.
    const Case cases[] = {
        {"payload misses its deadline, its checksum comes late", &kVerifySelectReply, "AA F6 01 00 07 A8", "AA F6 01 00", "A8"},
        {"payload cut short, its rest comes late", &kProgramSelectReply, "AA F6 02 00 05 06 AD", "AA F6 02 00 05", "AD 5A"},
    };
    constexpr int kDeadlineMs = 300;
    for (const Case& c : cases) {
        RawPty pty;
        pty.MakePortOne();
        LinkSource source;
        source.link.m_nReadTimeoutMs = kDeadlineMs;
        ASSERT_TRUE(source.link.Open(1));
        std::vector<std::uint8_t> buf(c.rules == &kVerifySelectReply ? 1024 : 1040);
        pty.Write(c.earlier);
        ASSERT_EQ(ReadReply(source, *c.rules, buf.data(), buf.size()).status, ReplyStatus::Accepted) << c.name;

        pty.Write(c.now);
        std::thread device([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlineMs * 3 / 2));
            pty.Write(c.late);
        });
        const ReplyResult r = ReadReply(source, *c.rules, buf.data(), buf.size());
        device.join();
        EXPECT_EQ(r.status, ReplyStatus::Refused) << c.name;
        source.link.Close();
    }
}

}  // namespace
