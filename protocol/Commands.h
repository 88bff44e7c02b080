/*
 * Gives the packet writer and the reply reader one set of byte values and frame sizes, so that
 * both agree on the layout.
 */
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t CMD_CHECK_PRODUCT = 0xF2;
inline constexpr std::uint8_t CMD_SET_BLOCK = 0xF6;
inline constexpr std::uint8_t CMD_WRITE_BLOCK = 0xF7;
inline constexpr std::uint8_t CMD_READ_BLOCK = 0xF9;
inline constexpr std::uint8_t CMD_QUERY_DEVICE = 0xFA;
inline constexpr std::uint8_t CMD_FINISH = 0xFF;

inline constexpr std::uint8_t kPacketLeadIn = 0x24;  // '$'
inline constexpr std::uint8_t kReplyMarker = 0xAA;
// 2 + 2 + 1 + 1 + 2 bytes, with the payload left out.
inline constexpr std::size_t kPacketOverhead = 8;    // "$$", length, command, checksum, CR LF
inline constexpr std::size_t kReplyHeader = 4;       // marker, echo, length
