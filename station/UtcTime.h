#pragma once
// Times as every record, event and status writes them: UTC, ISO 8601, to the second.
#include <ctime>
#include <string>

inline std::string UtcText(std::time_t t)
{
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

inline std::string UtcNow() { return UtcText(std::time(nullptr)); }
