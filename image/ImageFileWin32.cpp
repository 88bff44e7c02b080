#include "image/ImageFile.h"

#include "platform/WinTypes.h"

namespace {

LoadStatus StatusOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return LoadStatus::NotFound;
    case ERROR_ACCESS_DENIED:
        return LoadStatus::AccessDenied;
    case ERROR_SHARING_VIOLATION:
        return LoadStatus::InUse;
    default:
        return LoadStatus::ReadError;
    }
}

// Another of our upgrades reading the same file lets go within this.
constexpr DWORD kShareWaitMs = 2000;

}  // namespace

ImageFile::~ImageFile()
{
    if (m_handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

LoadStatus ImageFile::Open(const char* path)
{
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return LoadStatus::NotAFile;
    // Without sharing: nobody else opens the file while it is read. A station's upgrades load
    // the same file at once, each holding it only for the read: wait for a turn, briefly.
    HANDLE h = INVALID_HANDLE_VALUE;
    for (const DWORD start = GetTickCount();;) {
        h = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION || GetTickCount() - start > kShareWaitMs)
            break;
        Sleep(10);
    }
    if (h == INVALID_HANDLE_VALUE)
        return StatusOf(GetLastError());
    m_handle = reinterpret_cast<std::intptr_t>(h);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size))
        return LoadStatus::ReadError;
    m_size = size.QuadPart;
    return m_size > kMaxFileSize ? LoadStatus::TooLarge : LoadStatus::Ok;
}

bool ImageFile::ReadAll(std::uint8_t* dest, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(m_handle), dest + done, static_cast<DWORD>(n - done), &got, nullptr) || got == 0)
            return false;
        done += got;
    }
    return true;
}

std::string AbsolutePath(const std::string& path)
{
    // The narrow API, as the file is opened: with the program's UTF-8 code page both agree.
    char whole[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof whole, whole, nullptr);
    return n > 0 && n < sizeof whole ? std::string(whole, n) : path;
}
