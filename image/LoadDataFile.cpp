/*
 * Reads an image file into g_byImage, pads it with 0xFF to a whole number of blocks and copies it
 * block by block into the rows of g_byBlocks. The dialog's method passes its own path and block
 * size and folds the status into 1 or 0.
 */
#include "app/UpgradeDlg.h"
#include "image/ImageBuffers.h"
#include "image/ImageFile.h"

#include <cstring>

LoadStatus ProbeImageFile(const char* path, std::int64_t& size)
{
    ImageFile file;
    const LoadStatus status = file.Open(path);
    size = file.Size();
    return status;
}

LoadStatus LoadImageFile(const char* path, int blockSize)
{
    if (blockSize <= 0 || blockSize > static_cast<int>(kBlockRowSize))
        return LoadStatus::ReadError;
    ImageFile file;
    if (const LoadStatus status = file.Open(path); status != LoadStatus::Ok)
        return status;
    const auto fileSize = static_cast<std::int32_t>(file.Size());
    // Rounds up: 1000 bytes in blocks of 256 give 3 + 1 = 4 blocks, so padded is 1024.
    const std::int32_t blocks = fileSize / blockSize + (fileSize % blockSize > 0 ? 1 : 0);
    // The table has 16385 rows of blockSize; the image buffer is checked for the padded size.
    if (blocks > static_cast<std::int32_t>(kBlockRows) ||
        static_cast<std::size_t>(blocks) * static_cast<std::size_t>(blockSize) > kImageBufferSize)
        return LoadStatus::TooLarge;
    const std::size_t padded = static_cast<std::size_t>(blocks) * static_cast<std::size_t>(blockSize);
    CoverImageBuffers(padded, static_cast<std::size_t>(blocks));
    if (!file.ReadAll(g_byImage, static_cast<std::size_t>(fileSize)))
        return LoadStatus::ReadError;

    g_nFileSize = fileSize;
    g_nBlockCount = blocks;
    // Fills the tail of the last block, 24 bytes in that example, before the rows are copied from
    // it.
    std::memset(g_byImage + fileSize, 0xFF, padded - static_cast<std::size_t>(fileSize));
    for (std::int32_t i = 0; i < blocks; ++i)
        std::memcpy(g_byBlocks[i], g_byImage + static_cast<std::size_t>(i) * blockSize, static_cast<std::size_t>(blockSize));
    return LoadStatus::Ok;
}

int CUpgradeDlg::LoadDataFile()
{
    return LoadImageFile(m_strFilePath.c_str(), m_nBlockSize) == LoadStatus::Ok ? 1 : 0;
}
