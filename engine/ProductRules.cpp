/*
 * Decides whether a file suits a scanner by id and size, and works out progress bar positions and
 * the id's text, all from the arguments alone.
 */
#include "engine/ProductRules.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

struct Family {
    std::array<std::uint8_t, 3> device;
    std::array<std::uint8_t, 3> file;
};

// One way only: a device of the first kind takes files of the second, not the reverse.
constexpr Family kFamilies[] = {
    {{0x70, 0x58, 0x08}, {0x60, 0x48, 0x78}},
    {{0x7B, 0x53, 0x70}, {0xB3, 0xA3, 0x60}},
};

bool AllBytes(const std::uint8_t* id, std::uint8_t value)
{
    return std::all_of(id, id + 4, [value](std::uint8_t b) { return b == value; });
}

}  // namespace

bool ProductAccepted(const std::uint8_t* device, const std::uint8_t* file, bool withFamilies)
{
    // A scanner id of all FF or all 00 bytes matches every file; the same bytes in the file's id
    // get no such pass.
    if (std::memcmp(device, file, 4) == 0 || AllBytes(device, 0xFF) || AllBytes(device, 0x00))
        return true;
    if (!withFamilies)
        return false;
    return std::any_of(std::begin(kFamilies), std::end(kFamilies), [&](const Family& f) {
        return std::memcmp(device, f.device.data(), 3) == 0 && std::memcmp(file, f.file.data(), 3) == 0;
    });
}

bool TooLargeForFlash(std::int64_t fileSize, unsigned exponent)
{
    const std::int64_t excess = fileSize - 65536;
    // A shift of 64 or more is undefined, so large exponents are answered before it.
    if (excess <= 0 || exponent >= 62)
        return false;
    // With exponent 20, a file of 1114112 bytes still fits and one byte more does not.
    return excess > (std::int64_t{1} << exponent);
}

int ProgramProgressPos(int block, int blockSize, std::int32_t fileSize)
{
    const std::int32_t divisor = std::max<std::int32_t>(1, fileSize / 50);
    // For 102400 bytes the divisor is 2048, so block 199 of 512 bytes gives 101888 / 2048 = 49 and
    // position 100.
    return (block * blockSize) / divisor * 2 + 2;
}

int VerifyProgressPos(int block, int blockSize, std::int32_t fileSize)
{
    const std::int32_t divisor = std::max<std::int32_t>(1, (fileSize - 2) / 50);
    return 2 * ((block * blockSize) / divisor) + 2;
}

std::string ProductIdText(const std::uint8_t* id)
{
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", id[0], id[1], id[2], id[3]);
    return text;
}
