/*
 * Reads the data file through one descriptor: Open takes and checks it, ReadAll reads from the
 * current position, the destructor closes it. ReadAll therefore gives the file's first bytes only
 * on its first call after Open.
 */
#include "image/ImageFile.h"

#include <cerrno>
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
    default:
        return LoadStatus::ReadError;
    }
}

}  // namespace

ImageFile::~ImageFile()
{
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
}

LoadStatus ImageFile::Open(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return StatusOf(errno);
    // Stored before the checks, so the destructor closes it whichever way Open returns from here.
    m_handle = fd;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return LoadStatus::NotAFile;
    // Shared, so several loads can read at once; a conflicting exclusive lock gives InUse
    // immediately instead of waiting.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        return LoadStatus::InUse;
    m_size = st.st_size;
    return m_size > kMaxFileSize ? LoadStatus::TooLarge : LoadStatus::Ok;
}

bool ImageFile::ReadAll(std::uint8_t* dest, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(static_cast<int>(m_handle), dest + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before n bytes, which fails like a read error.
        if (r <= 0)
            return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

std::string AbsolutePath(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}
