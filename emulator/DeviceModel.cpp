/*
 * Emulates the scanner's end of the protocol over an in-memory flash. Feed runs host bytes through
 * a state machine that keeps its place between calls; a packet that passes the framing and
 * payload-size checks goes to Answer, which acts on the flash and builds a reply with Frame. Block
 * writes and reads work on the block named by the last select, so the host must select first.
 * Faults from the plan are applied on the way: some replace the normal handling in Answer, others
 * alter the finished reply in ApplyReplyFaults. One exchange counter, raised once per accepted
 * packet, times them.
 */
#include "emulator/DeviceModel.h"

#include "protocol/Commands.h"

#include <algorithm>

namespace emu {

namespace {

// Flash of 2^E bytes plus, unless exact, the 64 KiB the host's capacity rule allows beyond
// it, so every file the host accepts has room; block numbers are 16-bit, which caps it at 32 MiB.
std::size_t FlashBytes(unsigned exponent, bool exact)
{
    constexpr std::size_t kCap = 65536 * DeviceModel::kBlockSize;
    // Exponents of 25 and up are capped before the shift, since 2^25 is already 65536 blocks of
    // 512 bytes. With 21 and not exact: 2097152 + 65536 = 2162688 bytes, or 4224 blocks.
    const std::size_t base = exponent >= 25 ? kCap : (std::size_t{1} << exponent);
    const std::size_t bytes = std::min(kCap, exact ? base : base + 65536);
    // Rounds up to whole blocks, which matters for tiny exact sizes: exponent 8 gives 256 bytes
    // and becomes one block of 512.
    return (bytes + DeviceModel::kBlockSize - 1) / DeviceModel::kBlockSize * DeviceModel::kBlockSize;
}

// An unknown command yields the largest size_t, which no payload can match because Feed limits it
// to kMaxPayload; such a packet is therefore counted as a violation and not answered.
std::size_t ExpectedPayload(std::uint8_t command)
{
    switch (command) {
    case CMD_QUERY_DEVICE:
    case CMD_READ_BLOCK:
        return 0;
    case CMD_CHECK_PRODUCT:
    case CMD_SET_BLOCK:
    case CMD_FINISH:
        return 4;
    case CMD_WRITE_BLOCK:
        return DeviceModel::kBlockSize;
    default:
        return static_cast<std::size_t>(-1);
    }
}

}  // namespace

// The flash starts filled with 0xFF, the value of erased flash, so blocks not yet written read
// back that way.
DeviceModel::DeviceModel(const DeviceConfig& config, FaultPlan plan)
    : m_config(config), m_plan(std::move(plan)), m_flash(FlashBytes(config.flashExponent, config.exactFlash), 0xFF)
{
    m_payload.reserve(kMaxPayload);
}

// Drops the current packet and returns to hunting for a lead-in. The payload and sum need no reset
// here because the next lead-in byte restarts both.
void DeviceModel::Violation()
{
    ++m_stats.violations;
    m_state = State::LeadIn1;
    m_bad = true;  // the rest of a rejected packet is not another violation
}

// Stops after one complete packet even if bytes remain, so the caller must call again with the
// rest. An incomplete packet uses up the input and resumes at the same state on the next call.
std::size_t DeviceModel::Feed(const std::uint8_t* data, std::size_t n, bool& complete, Response& response)
{
    complete = false;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = data[i++];
        ++m_stats.bytesIn;
        switch (m_state) {
        case State::LeadIn1:
            if (b == kPacketLeadIn) {
                m_state = State::LeadIn2;
                m_sum = b;
                m_payload.clear();
            } else if (!m_bad) {
                m_bad = true;  // one violation per run of stray bytes
                ++m_stats.violations;
            }
            break;
        case State::LeadIn2:
            if (b != kPacketLeadIn) {
                Violation();
                break;
            }
            // Two lead-ins in a row end the quiet spell, so a later error is counted afresh.
            m_bad = false;
            m_sum += b;
            m_state = State::LengthLo;
            break;
        case State::LengthLo:
            m_length = b;
            m_sum += b;
            m_state = State::LengthHi;
            break;
        case State::LengthHi:
            m_length |= static_cast<std::uint16_t>(b << 8);
            m_sum += b;
            // The length field counts the payload plus kPacketOverhead. Checking both bounds here
            // keeps the payload within kMaxPayload and guarantees that the equality test in the
            // Payload state can be reached.
            if (m_length < kPacketOverhead || m_length > kMaxPayload + kPacketOverhead)
                Violation();
            else
                m_state = State::Command;
            break;
        case State::Command:
            m_command = b;
            m_sum += b;
            // A packet without payload must skip the Payload state, which stores a byte before it
            // tests the length and would swallow the checksum.
            m_state = m_length == kPacketOverhead ? State::Checksum : State::Payload;
            break;
        case State::Payload:
            m_payload.push_back(b);
            m_sum += b;
            if (m_payload.size() + kPacketOverhead == m_length)
                m_state = State::Checksum;
            break;
        case State::Checksum:
            // The 8-bit sum runs from the first lead-in through the last payload byte, wrapping at
            // 256; the checksum, CR and LF are not in it.
            if (b != m_sum)
                Violation();
            else
                m_state = State::Cr;
            break;
        case State::Cr:
            if (b != 0x0D)
                Violation();
            else
                m_state = State::Lf;
            break;
        case State::Lf:
            if (b != 0x0A) {
                Violation();
                break;
            }
            // Set before the size check so that a well-framed packet of the wrong size is counted
            // once and the parser is ready for the next one.
            m_state = State::LeadIn1;
            if (m_payload.size() != ExpectedPayload(m_command)) {
                ++m_stats.violations;
                break;
            }
            complete = true;
            response = Answer();
            return i;
        }
    }
    return i;
}

// Lays out marker, echoed command, 16-bit length with the low byte first, payload, and the low
// byte of the sum of all that precedes it. An empty acknowledgement is 5 bytes; a 512-byte payload
// has length bytes 00 02.
std::vector<std::uint8_t> DeviceModel::Frame(std::uint8_t echo, const std::uint8_t* payload, std::size_t n) const
{
    std::vector<std::uint8_t> frame;
    frame.reserve(n + 5);
    frame.push_back(kReplyMarker);
    frame.push_back(echo);
    frame.push_back(static_cast<std::uint8_t>(n & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.insert(frame.end(), payload, payload + n);
    unsigned sum = 0;
    for (std::uint8_t b : frame)
        sum += b;
    frame.push_back(static_cast<std::uint8_t>(sum));
    return frame;
}

// Asking has a cost: a match uses up one of the rule's firings and is counted in the statistics,
// and a probabilistic rule may draw a random number. Call it just where the fault would really
// take effect.
const FaultRule* DeviceModel::Hit(FaultKind kind, std::uint8_t command, long block)
{
    const FaultRule* rule = m_plan.Fires(kind, command, block, m_stats.exchanges);
    if (rule)
        ++m_stats.faults[FaultName(kind)];
    return rule;
}

// Raises the exchange counter before consulting any rule, so the first accepted packet is exchange
// 1. Cases that return early bypass the reply faults at the end.
Response DeviceModel::Answer()
{
    ++m_stats.packets[m_command];
    ++m_stats.exchanges;
    Response response;
    const std::uint8_t command = m_command;

    // With after=3, packets 1 to 3 are handled and the fourth closes the line before its command
    // has any effect.
    if (const FaultRule* hang = m_plan.Find(FaultKind::HangUp); hang && hang->after >= 0 && m_stats.exchanges > hang->after) {
        ++m_stats.faults["hangup"];
        response.hangUp = true;
        return response;
    }
    // Unlike a hang-up this does not return: commands still change the flash and the selection,
    // and just the reply is withheld. The flag also keeps the fault from being counted more than
    // once.
    if (const FaultRule* silent = m_plan.Find(FaultKind::Silent); silent && silent->after >= 0 && m_stats.exchanges > silent->after) {
        if (!m_silent)
            ++m_stats.faults["silent"];
        m_silent = true;
    }

    std::array<std::uint8_t, 4> id = {
        static_cast<std::uint8_t>(m_config.productId >> 24), static_cast<std::uint8_t>(m_config.productId >> 16),
        static_cast<std::uint8_t>(m_config.productId >> 8), static_cast<std::uint8_t>(m_config.productId)};
    if (const FaultRule* foreign = m_plan.Find(FaultKind::Foreign); foreign && (command == CMD_QUERY_DEVICE || command == CMD_CHECK_PRODUCT)) {
        if (Hit(FaultKind::Foreign, command, -1))
            id = {static_cast<std::uint8_t>(foreign->productId >> 24), static_cast<std::uint8_t>(foreign->productId >> 16),
                  static_cast<std::uint8_t>(foreign->productId >> 8), static_cast<std::uint8_t>(foreign->productId)};
    }

    long block = -1;
    switch (command) {
    case CMD_QUERY_DEVICE: {
        // The query still counts as an exchange though it gets no bytes back.
        if (!m_config.answerQuery || Hit(FaultKind::NoQuery, command, -1))
            return response;
        std::vector<std::uint8_t> payload(m_config.longQuery ? 1024 : 5, 0);
        std::copy(id.begin(), id.end(), payload.begin());
        // The exponent sits at offset 15 of the 1024-byte reply, or right after the four id bytes
        // in the 5-byte one.
        payload[m_config.longQuery ? 15 : 4] = static_cast<std::uint8_t>(m_config.flashExponent);
        response.bytes = Frame(command, payload.data(), payload.size());
        break;
    }
    case CMD_CHECK_PRODUCT:
        response.bytes = Frame(command, id.data(), id.size());
        break;
    case CMD_SET_BLOCK:
        // The block number is the first two payload bytes, low byte first: 34 12 selects 0x1234.
        // It is not range-checked here; the write and read cases do that.
        m_selected = m_payload[0] | (m_payload[1] << 8);
        block = m_selected;
        response.bytes = Frame(command, nullptr, 0);
        break;
    case CMD_WRITE_BLOCK: {
        block = m_selected;
        const bool inFlash = block >= 0 && static_cast<std::size_t>(block) < FlashBlocks();
        // A block past the flash, or a write before any select (-1), is refused without consulting
        // the plan, so it uses up none of a refuse rule's count.
        if (!inFlash || Hit(FaultKind::Refuse, command, block)) {
            // No acknowledgement: the host asks again. It is a fault reply already, so other
            // reply faults leave it alone.
            if (!m_silent)
                response.bytes = {0x55, command, 0x00, 0x00};
            return response;
        }
        std::uint8_t* dest = m_flash.data() + static_cast<std::size_t>(block) * kBlockSize;
        // Fits exactly: Feed accepts this command with a payload of kBlockSize bytes and no other
        // size.
        std::copy(m_payload.begin(), m_payload.end(), dest);
        // Flips the lowest bit after the store while the write is still acknowledged, so reading
        // back is what reveals it. The byte varies with the block: block 513 is damaged at byte 1.
        if (Hit(FaultKind::Flip, command, block))
            dest[block % kBlockSize] ^= 0x01;
        ++m_stats.blocksWritten;
        response.programmed = true;
        response.bytes = Frame(command, nullptr, 0);
        break;
    }
    case CMD_READ_BLOCK: {
        block = m_selected;
        // An unselected or out-of-range block is answered with 0xFF bytes instead of being
        // refused.
        std::vector<std::uint8_t> data(kBlockSize, 0xFF);
        if (block >= 0 && static_cast<std::size_t>(block) < FlashBlocks())
            std::copy_n(m_flash.begin() + block * static_cast<long>(kBlockSize), kBlockSize, data.begin());
        response.bytes = Frame(command, data.data(), data.size());
        break;
    }
    // Finish gets no reply bytes, so it leaves before the reply faults, which need a frame to work
    // on.
    case CMD_FINISH:
        m_stats.finished = true;
        m_stats.finishBlock = m_payload[0] | (m_payload[1] << 8);
        response.finish = true;
        return response;
    default:
        ++m_stats.violations;
        return response;
    }

    // Must precede the reply faults: they index into the frame, and would count faults on a reply
    // that is not sent.
    if (m_silent) {
        response.bytes.clear();
        return response;
    }
    ApplyReplyFaults(command, block, response);
    return response;
}

// Expects a complete frame in response.bytes. The order matters: a drop ends the work because
// nothing is left to alter, the echo is patched while it is still at index 1, and stray bytes go
// in front only after that.
void DeviceModel::ApplyReplyFaults(std::uint8_t command, long block, Response& response)
{
    auto& bytes = response.bytes;
    if (Hit(FaultKind::Drop, command, block)) {
        bytes.clear();
        return;
    }
    if (Hit(FaultKind::Checksum, command, block))
        bytes.back() = static_cast<std::uint8_t>(bytes.back() + 1);
    if (Hit(FaultKind::Echo, command, block))
        bytes[1] = command == CMD_SET_BLOCK ? CMD_WRITE_BLOCK : CMD_SET_BLOCK;
    if (Hit(FaultKind::Oversize, command, block)) {
        std::vector<std::uint8_t> big(1100, 0x5A);
        // Builds a new, valid frame, which replaces any checksum or echo change made above.
        bytes = Frame(command, big.data(), big.size());
    }
    if (Hit(FaultKind::Garbage, command, block)) {
        static constexpr std::uint8_t kStray[] = {0x13, 0x37, 0x03, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
        bytes.insert(bytes.begin(), std::begin(kStray), std::end(kStray));
    }
    if (const FaultRule* cut = Hit(FaultKind::Cut, command, block)) {
        // Being last, the cut measures everything to be sent, stray bytes included. By default a
        // 5-byte acknowledgement keeps 5 * 3 / 4 = 3 bytes; a keep beyond the length leaves the
        // reply whole.
        const std::size_t keep = cut->keep >= 0 ? static_cast<std::size_t>(cut->keep) : bytes.size() * 3 / 4;
        bytes.resize(std::min(keep, bytes.size()));
    }
}

}  // namespace emu
