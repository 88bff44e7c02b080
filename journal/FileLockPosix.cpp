/*
 * Holds an exclusive flock on a file that is created if absent and stays on disk afterwards;
 * closing the descriptor drops the lock.
 */
#include "journal/FileLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

FileLock::~FileLock()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool FileLock::Take(const std::string& path, bool& held, std::string& error)
{
    held = false;
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is read before close, which could change it.
        held = errno == EWOULDBLOCK;
        error = held ? "another station is using it" : "cannot lock " + path + ": " + std::strerror(errno);
        close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}
