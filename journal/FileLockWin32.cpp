#include "journal/FileLock.h"

#include <windows.h>

FileLock::~FileLock()
{
    if (m_handle)
        CloseHandle(m_handle);
}

bool FileLock::Take(const std::string& path, bool& held, std::string& error)
{
    held = false;
    // No sharing: a second opener is refused while this handle lives; the system closes it
    // with the process, however the process ends.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        held = code == ERROR_SHARING_VIOLATION;
        error = held ? "another station is using it" : "cannot open " + path + " (error " + std::to_string(code) + ")";
        return false;
    }
    m_handle = h;
    return true;
}
