#include "image/ImageBuffers.h"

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

}  // namespace

void ClearImageBuffers()
{
    AskForHugePages();
    std::memset(g_byImage, 0xFF, sizeof g_byImage);
    std::memset(g_byBlocks, 0xFF, sizeof g_byBlocks);
    std::memset(g_byReadBack, 0xFF, sizeof g_byReadBack);
}
