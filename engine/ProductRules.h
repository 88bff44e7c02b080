#pragma once
#include <cstdint>
#include <string>

// A product id as scanners and files carry it, in hex: "0A0B0C0D".
std::string ProductIdText(const std::uint8_t* id);

// Whether a scanner reporting device[0..3] takes a file whose id is file[0..3]. The query
// also knows two product families whose files carry a different id; the fallback does not.
bool ProductAccepted(const std::uint8_t* device, const std::uint8_t* file, bool withFamilies);

// The query's capacity rule: too large when size - 65536 > 2^exponent, exact for 0..255.
bool TooLargeForFlash(std::int64_t fileSize, unsigned exponent);

// The fallback knows no flash size and takes at most 2 MiB.
inline constexpr std::int64_t kFallbackSizeLimit = 2 * 1024 * 1024;

// Progress bar positions; a file too short for the formula's divisor counts it as 1.
int ProgramProgressPos(int block, int blockSize, std::int32_t fileSize);
int VerifyProgressPos(int block, int blockSize, std::int32_t fileSize);
