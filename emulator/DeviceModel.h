#pragma once
// The scanner's side of the line: host bytes in, reply bytes out. It parses strictly and
// counts every packet it had to reject.
#include "emulator/FaultPlan.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu {

struct DeviceConfig {
    std::uint32_t productId = 0xFFFFFFFF;  // bytes on the wire: big-endian reading of the hex
    unsigned flashExponent = 21;
    bool longQuery = false;
    bool answerQuery = true;
    // Flash of exactly 2^E bytes, refusing blocks past it, instead of the 64 KiB more that
    // the host's capacity rule lets a file have.
    bool exactFlash = false;
};

struct DeviceStats {
    std::map<std::uint8_t, long> packets;  // by command
    long violations = 0;
    long blocksWritten = 0;
    long exchanges = 0;
    std::map<std::string, long> faults;    // by kind
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    bool finished = false;
    long finishBlock = -1;
    // Times the host threw away output it had written but we had not yet read, once the
    // session was under way: a finish command can be lost that way.
    long outputDiscarded = 0;
};

// What one complete packet led to.
struct Response {
    std::vector<std::uint8_t> bytes;  // to send, possibly empty
    bool programmed = false;          // a block went into flash (costs programming time)
    bool hangUp = false;              // close the line instead of answering
    bool finish = false;
};

class DeviceModel {
public:
    explicit DeviceModel(const DeviceConfig& config, FaultPlan plan = FaultPlan());

    // Consumes host bytes up to the end of the next complete packet. Returns how many it took;
    // complete is set when a packet ended there (response then holds what to do).
    std::size_t Feed(const std::uint8_t* data, std::size_t n, bool& complete, Response& response);
    // True while the parser waits for the first byte of a packet.
    bool BetweenPackets() const { return m_state == State::LeadIn1; }

    std::vector<std::uint8_t>& Flash() { return m_flash; }
    std::size_t FlashBlocks() const { return m_flash.size() / kBlockSize; }
    const DeviceStats& Stats() const { return m_stats; }
    void CountSent(std::size_t n) { m_stats.bytesOut += n; }
    void CountOutputDiscarded()
    {
        if (m_stats.bytesIn > 0)
            ++m_stats.outputDiscarded;
    }

    static constexpr std::size_t kBlockSize = 512;
    static constexpr std::size_t kMaxPayload = 2048;

private:
    enum class State { LeadIn1, LeadIn2, LengthLo, LengthHi, Command, Payload, Checksum, Cr, Lf };

    void Violation();
    Response Answer();
    std::vector<std::uint8_t> Frame(std::uint8_t echo, const std::uint8_t* payload, std::size_t n) const;
    const FaultRule* Hit(FaultKind kind, std::uint8_t command, long block);
    void ApplyReplyFaults(std::uint8_t command, long block, Response& response);

    DeviceConfig m_config;
    FaultPlan m_plan;
    DeviceStats m_stats;
    std::vector<std::uint8_t> m_flash;
    State m_state = State::LeadIn1;
    std::uint16_t m_length = 0;
    std::uint8_t m_command = 0;
    std::uint8_t m_sum = 0;
    std::vector<std::uint8_t> m_payload;
    bool m_bad = false;
    long m_selected = -1;  // block named by the last select
    bool m_silent = false;
};

}  // namespace emu
