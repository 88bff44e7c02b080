/*
 * Keeps one status line redrawn in place, for an upgrade's progress or a file coming in. Update
 * and Download skip calls that follow the last drawing too closely, format the rest, and let Show
 * write over the previous text. They share the mutex, the draw time and the width on screen; Draw
 * and Show take no lock themselves and count on the caller holding it. Clear or Finish must come
 * before other output on the same terminal.
 */
#include "cli/ProgressLine.h"

#include <string>

// Below one MiB the unit is KiB, even for a few bytes: 512 gives "0.5 KiB".
std::string FormatSize(double bytes)
{
    char text[32];
    if (bytes >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    return text;
}

// Fractions are cut off and minutes do not roll into hours: 65.9 gives "1:05", 3600 gives "60:00".
std::string FormatMinutes(double seconds)
{
    char text[32];
    const long s = static_cast<long>(seconds);
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

void ProgressLine::Update(const UpgradeProgress& progress)
{
    // The finish command is one packet: the verified line stays as the last word.
    if (progress.phase == UpgradePhase::Finishing)
        return;
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // Noted ahead of the throttle, so the clock also hears of updates that are not drawn.
    m_clock.Note(progress.phase, now);
    m_last = progress;
    const bool phaseDone = progress.bytesTotal > 0 && progress.bytesDone == progress.bytesTotal;
    // Within 100 ms of the last drawing an update is dropped, unless it opens a phase at 0 bytes
    // or completes it.
    if (now - m_lastDraw < std::chrono::milliseconds(100) && !phaseDone && progress.bytesDone != 0)
        return;
    m_lastDraw = now;
    Draw(progress);
}

void ProgressLine::Draw(const UpgradeProgress& p)
{
    const auto now = std::chrono::steady_clock::now();
    std::string line = PhaseName(p.phase);
    // A phase without a byte count has a total of 0: it gets dots, and the division is avoided.
    if (p.bytesTotal > 0) {
        char text[160];
        std::snprintf(text, sizeof text, " %3d%%  %s / %s  %s/s  %s left", static_cast<int>(100 * p.bytesDone / p.bytesTotal),
                      FormatSize(static_cast<double>(p.bytesDone)).c_str(), FormatSize(static_cast<double>(p.bytesTotal)).c_str(),
                      FormatSize(m_clock.Rate(p.bytesDone, now)).c_str(),
                      FormatMinutes(m_clock.SecondsLeft(p.bytesDone, p.bytesTotal, now)).c_str());
        line += text;
    } else {
        line += " ...";
    }
    Show(std::move(line));
}

void ProgressLine::Show(std::string line)
{
    // Blanks over the rest of the last line rather than an erase escape: a classic Windows
    // console shows escapes as text.
    const std::size_t width = line.size();
    if (line.size() < m_width)
        line.append(m_width - line.size(), ' ');
    std::fprintf(m_out, "\r%s", line.c_str());
    std::fflush(m_out);
    m_width = width;
    m_shown = true;
}

void ProgressLine::Download(const std::string& name, std::int64_t done, std::int64_t total)
{
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // The first call sets the baseline, so resumed bytes do not inflate the rate: from 4 MiB to 6
    // MiB in 2 seconds is 1 MiB/s.
    if (m_downloadFirst < 0) {
        m_downloadFirst = done;
        m_downloadStart = now;
    }
    if (now - m_lastDraw < std::chrono::milliseconds(100) && done != total)
        return;
    m_lastDraw = now;
    const double seconds = std::chrono::duration<double>(now - m_downloadStart).count();
    const double rate = seconds > 0.05 ? static_cast<double>(done - m_downloadFirst) / seconds : 0.0;
    char text[200];
    std::snprintf(text, sizeof text, "downloading %s %3d%%  %s / %s  %s/s", name.c_str(),
                  total > 0 ? static_cast<int>(100 * done / total) : 0, FormatSize(static_cast<double>(done)).c_str(),
                  FormatSize(static_cast<double>(total)).c_str(), FormatSize(rate).c_str());
    Show(text);
}

void ProgressLine::Clear()
{
    std::lock_guard lock(m_mutex);
    if (m_shown) {
        std::fprintf(m_out, "\r%s\r", std::string(m_width, ' ').c_str());
        std::fflush(m_out);
        m_shown = false;
        m_width = 0;
    }
}

void ProgressLine::Finish()
{
    std::lock_guard lock(m_mutex);
    if (m_shown) {
        std::fprintf(m_out, "\n");
        std::fflush(m_out);
        m_shown = false;
        m_width = 0;
    }
}
