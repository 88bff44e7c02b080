#include "image/ImageBuffers.h"

#include <cstring>

std::uint8_t g_byImage[kImageBufferSize];
std::uint8_t g_byBlocks[kBlockRows][kBlockRowSize];
std::uint8_t g_byReadBack[kImageBufferSize];
std::int32_t g_nFileSize = 0;
std::int32_t g_nBlockCount = 0;
std::int32_t g_nIdOffset = kProductIdOffset;

void ClearImageBuffers()
{
    std::memset(g_byImage, 0xFF, sizeof g_byImage);
    std::memset(g_byBlocks, 0xFF, sizeof g_byBlocks);
    std::memset(g_byReadBack, 0xFF, sizeof g_byReadBack);
}
