#pragma once
#include <cstdint>

// Writes the packet "$$", total length (n + 8, LE), command, payload, 8-bit sum, CR LF into
// dest, which holds at least n + 8 bytes.
void BuildCommand(std::uint16_t n, std::uint8_t command, const std::uint8_t* payload, std::uint8_t* dest);

// The 4-byte payload that names a block: number low, high, 0, 0.
void BlockNumberPayload(std::uint16_t block, std::uint8_t payload[4]);
