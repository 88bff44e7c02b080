#pragma once
// Times as every record, event and status writes them: UTC, ISO 8601, to the second.
#include <ctime>
#include <string>
#include <string_view>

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

// Whether the date exists: year 1 to 9999, a month's own days, 29 February in leap years.
inline bool IsCalendarDate(int year, int month, int day)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// YYYY-MM-DDTHH:MM:SS[.fraction]Z of a real date and time, read by a fixed scan: no pattern
// engine meets a text that came from outside (a long fraction is refused, not explored).
inline bool IsUtcTime(std::string_view text)
{
    const auto digits = [&](std::size_t at, std::size_t n, int& value) {
        value = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9')
                return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    if (text.size() < 20 || !digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' || !digits(8, 2, day) ||
        text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
        !digits(17, 2, second) || !IsCalendarDate(year, month, day) || hour > 23 || minute > 59 || second > 60)
        return false;
    std::size_t at = 19;
    if (text[at] == '.') {
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == first || at - first > 9)
            return false;
    }
    return at + 1 == text.size() && text[at] == 'Z';
}
