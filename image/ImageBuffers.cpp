#include "image/ImageBuffers.h"

#include <algorithm>
#include <cstring>

#ifndef _WIN32
#include <sys/mman.h>
#endif

// Aligned for huge pages where the system offers them: the first clear then costs a dozen page
// faults, not six thousand.
#ifdef _WIN32
constexpr std::size_t kBufferAlignment = 64;
#else
constexpr std::size_t kBufferAlignment = 2 * 1024 * 1024;
#endif
alignas(kBufferAlignment) std::uint8_t g_byImage[kImageBufferSize];
alignas(kBufferAlignment) std::uint8_t g_byBlocks[kBlockRows][kBlockRowSize];
alignas(kBufferAlignment) std::uint8_t g_byReadBack[kImageBufferSize];
std::int32_t g_nFileSize = 0;
std::int32_t g_nBlockCount = 0;
std::int32_t g_nIdOffset = kProductIdOffset;

namespace {

// Of each buffer, the bytes (rows of the block table) that the last clear filled with 0xFF or
// a load wrote since; and those this process ever touched. Beyond that, all is as the program
// started: zero, never read.
std::size_t g_clearBytes = 0, g_clearRows = 0;
std::size_t g_touchedBytes = 0, g_touchedRows = 0;

void AskForHugePages()
{
#ifndef _WIN32
    static const bool asked = [] {
        madvise(g_byImage, sizeof g_byImage, MADV_HUGEPAGE);
        madvise(g_byBlocks, sizeof g_byBlocks, MADV_HUGEPAGE);
        madvise(g_byReadBack, sizeof g_byReadBack, MADV_HUGEPAGE);
        return true;
    }();
    (void)asked;
#endif
}

// Fills [from, to) of both flat buffers and rows [fromRow, toRow) of the table.
void Fill(std::size_t from, std::size_t to, std::size_t fromRow, std::size_t toRow)
{
    // Huge pages pay for a large fill; a small one would fault in 2 MB to use a few KB.
    if (to - std::min(from, to) >= 2 * 1024 * 1024)
        AskForHugePages();
    if (to > from) {
        std::memset(g_byImage + from, 0xFF, to - from);
        std::memset(g_byReadBack + from, 0xFF, to - from);
    }
    if (toRow > fromRow)
        std::memset(g_byBlocks[fromRow], 0xFF, (toRow - fromRow) * kBlockRowSize);
}

}  // namespace

void ClearImageBuffers()
{
    ClearImageBuffers(kImageBufferSize);
}

void ClearImageBuffers(std::size_t bytes)
{
    // Whole 512-byte blocks, and never short of the product ID a short file is checked by.
    bytes = std::max(bytes, static_cast<std::size_t>(kProductIdOffset) + 4);
    const std::size_t rows = std::min(kBlockRows, (bytes + 511) / 512);
    bytes = std::min(kImageBufferSize, std::max(bytes, rows * 512));
    g_clearBytes = std::max(bytes, g_touchedBytes);
    g_clearRows = std::max(rows, g_touchedRows);
    Fill(0, g_clearBytes, 0, g_clearRows);
    g_touchedBytes = g_clearBytes;
    g_touchedRows = g_clearRows;
}

void CoverImageBuffers(std::size_t bytes, std::size_t rows)
{
    bytes = std::min(bytes, kImageBufferSize);
    rows = std::min(rows, kBlockRows);
    Fill(g_clearBytes, bytes, g_clearRows, rows);
    g_clearBytes = std::max(g_clearBytes, bytes);
    g_clearRows = std::max(g_clearRows, rows);
    g_touchedBytes = std::max(g_touchedBytes, g_clearBytes);
    g_touchedRows = std::max(g_touchedRows, g_clearRows);
}
