#include "app/UpgradeDlg.h"
#include "image/ImageBuffers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

LoadStatus StatusOf(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return LoadStatus::NotFound;
    case EACCES:
    case EPERM:
        return LoadStatus::AccessDenied;
    case EWOULDBLOCK:
        return LoadStatus::InUse;
    default:
        return LoadStatus::ReadError;
    }
}

// Opens for reading, holding a lock so nobody rewrites the file while we read it.
int OpenLocked(const char* path, LoadStatus& status, std::int64_t& size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        status = StatusOf(errno);
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        status = LoadStatus::NotAFile;
    } else if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        status = LoadStatus::InUse;
    } else {
        size = st.st_size;
        status = size > kMaxFileSize ? LoadStatus::TooLarge : LoadStatus::Ok;
        if (status == LoadStatus::Ok)
            return fd;
    }
    ::close(fd);
    return -1;
}

bool ReadAll(int fd, std::uint8_t* dest, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, dest + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;  // shrunk under us, or a read error: never take a partial file
        done += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

LoadStatus ProbeImageFile(const char* path, std::int64_t& size)
{
    LoadStatus status;
    size = 0;
    const int fd = OpenLocked(path, status, size);
    if (fd >= 0)
        ::close(fd);
    return status;
}

LoadStatus LoadImageFile(const char* path, int blockSize)
{
    if (blockSize <= 0 || blockSize > static_cast<int>(kBlockRowSize))
        return LoadStatus::ReadError;
    LoadStatus status;
    std::int64_t size = 0;
    const int fd = OpenLocked(path, status, size);
    if (fd < 0)
        return status;
    const auto fileSize = static_cast<std::int32_t>(size);
    const std::int32_t blocks = fileSize / blockSize + (fileSize % blockSize > 0 ? 1 : 0);
    // The table has 16385 rows of blockSize; the image buffer is checked for the padded size.
    if (blocks > static_cast<std::int32_t>(kBlockRows) ||
        static_cast<std::size_t>(blocks) * static_cast<std::size_t>(blockSize) > kImageBufferSize) {
        ::close(fd);
        return LoadStatus::TooLarge;
    }
    const bool ok = ReadAll(fd, g_byImage, static_cast<std::size_t>(fileSize));
    ::close(fd);
    if (!ok)
        return LoadStatus::ReadError;

    g_nFileSize = fileSize;
    g_nBlockCount = blocks;
    const std::size_t padded = static_cast<std::size_t>(blocks) * static_cast<std::size_t>(blockSize);
    std::memset(g_byImage + fileSize, 0xFF, padded - static_cast<std::size_t>(fileSize));
    for (std::int32_t i = 0; i < blocks; ++i)
        std::memcpy(g_byBlocks[i], g_byImage + static_cast<std::size_t>(i) * blockSize, static_cast<std::size_t>(blockSize));
    return LoadStatus::Ok;
}

int CUpgradeDlg::LoadDataFile()
{
    return LoadImageFile(m_strFilePath.c_str(), m_nBlockSize) == LoadStatus::Ok ? 1 : 0;
}
