#include "station/StationLog.h"

#include <cstdio>
#ifdef _WIN32
#include <io.h>
#define fsync _commit
#else
#include <unistd.h>
#endif

bool StationLog::Writable() const
{
    std::FILE* f = std::fopen(m_path.c_str(), "ab");
    return f && std::fclose(f) == 0;
}

bool StationLog::Append(const std::string& line) const
{
    // Opened for each record: another station or an editor may share the file, and what is
    // written is on disk before the next scanner ends.
    std::FILE* f = std::fopen(m_path.c_str(), "ab");
    if (!f)
        return false;
    const std::string text = line + "\n";
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    ok = fsync(fileno(f)) == 0 && ok;
    return std::fclose(f) == 0 && ok;
}
