/*
 * Serialises outgoing packets: the second function lays out a block number as payload, and the
 * first frames a payload with lead-in, length, checksum and line end.
 */
#include "protocol/BuildCommand.h"

#include "protocol/Commands.h"

#include <cstring>

void BuildCommand(std::uint16_t n, std::uint8_t command, const std::uint8_t* payload, std::uint8_t* dest)
{
    // With n = 4 the total is 12, sent as 0C 00. n may be at most 65527, or the 16-bit total
    // wraps.
    const auto total = static_cast<std::uint16_t>(n + kPacketOverhead);
    dest[0] = kPacketLeadIn;
    dest[1] = kPacketLeadIn;
    dest[2] = static_cast<std::uint8_t>(total & 0xFF);
    dest[3] = static_cast<std::uint8_t>(total >> 8);
    dest[4] = command;
    if (n > 0)
        std::memcpy(dest + 5, payload, n);
    unsigned sum = 0;
    for (unsigned i = 0; i < 5u + n; ++i)
        sum += dest[i];
    dest[5 + n] = static_cast<std::uint8_t>(sum);
    dest[6 + n] = 0x0D;
    dest[7 + n] = 0x0A;
}

void BlockNumberPayload(std::uint16_t block, std::uint8_t payload[4])
{
    payload[0] = static_cast<std::uint8_t>(block & 0xFF);
    payload[1] = static_cast<std::uint8_t>(block >> 8);
    payload[2] = 0;
    payload[3] = 0;
}
