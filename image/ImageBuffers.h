#pragma once
// The image of the data file, its cut into blocks and what the scanner gave back: static,
// sized once for the largest file, so an upgrade allocates nothing per block.
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t kImageBufferSize = 8 * 1024 * 1024 + 528;  // 8,389,136
inline constexpr std::size_t kBlockRows = 16385;
inline constexpr std::size_t kBlockRowSize = 528;
inline constexpr std::int32_t kMaxFileSize = kBlockRows * 512;          // 8,389,120
inline constexpr std::int32_t kProductIdOffset = 0x1100;

extern std::uint8_t g_byImage[kImageBufferSize];
extern std::uint8_t g_byBlocks[kBlockRows][kBlockRowSize];
extern std::uint8_t g_byReadBack[kImageBufferSize];
extern std::int32_t g_nFileSize;
extern std::int32_t g_nBlockCount;
extern std::int32_t g_nIdOffset;

// Fills the three buffers with 0xFF, as choosing a file does.
void ClearImageBuffers();
// The same for all that a file of `bytes` bytes can reach: its blocks, the product ID's field,
// and whatever this process touched before. Loading a larger file extends it. A command that
// writes one small file then neither fills nor keeps 25 MB: a station starts one per scanner.
void ClearImageBuffers(std::size_t bytes);
// Extends the last clear to `bytes` of the flat buffers and `rows` of the table, before they
// are written or read that far.
void CoverImageBuffers(std::size_t bytes, std::size_t rows);

enum class LoadStatus { Ok, NotFound, AccessDenied, InUse, NotAFile, TooLarge, ReadError };

// Loads path into the buffers cut in blocks of blockSize (at most a row). A file that cannot
// be read or does not fit leaves the counters as they were and is never written past them.
LoadStatus LoadImageFile(const char* path, int blockSize);

// What LoadImageFile would say of path, without touching the buffers; size gets its length.
LoadStatus ProbeImageFile(const char* path, std::int64_t& size);

// path made whole against the current folder, in the same encoding as the file APIs take it,
// so that a later change of folder cannot change which file it names.
std::string AbsolutePath(const std::string& path);
