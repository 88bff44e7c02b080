#pragma once
// One process at a time on a file: the journal's writer. The lock goes with the process, so a
// station killed outright leaves nothing to clean up.
#include <string>

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // False with the reason; held says another process has it.
    bool Take(const std::string& path, bool& held, std::string& error);

private:
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};
