#pragma once
// One line on stderr, redrawn: phase, percent, bytes, rate and time left.
#include "platform/Window.h"
#include "station/PhaseClock.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

std::string FormatSize(double bytes);         // "12.5 KiB", "1.25 MiB"
std::string FormatMinutes(double seconds);    // "1:05"

class ProgressLine {
public:
    explicit ProgressLine(std::FILE* out) : m_out(out) {}
    void Update(const UpgradeProgress& progress);
    // A release's file coming in: its name, percent, bytes and rate.
    void Download(const std::string& name, std::int64_t done, std::int64_t total);
    void Clear();   // before another line is printed
    void Finish();  // leaves the last state on its own line

private:
    void Draw(const UpgradeProgress& progress);
    void Show(std::string line);  // over the last one, under the lock

    std::FILE* m_out;
    std::mutex m_mutex;
    bool m_shown = false;
    std::size_t m_width = 0;  // characters of the line on screen
    UpgradeProgress m_last{UpgradePhase::Identifying, 0, 0};
    PhaseClock m_clock;
    std::chrono::steady_clock::time_point m_lastDraw{};
    std::chrono::steady_clock::time_point m_downloadStart{};
    std::int64_t m_downloadFirst = -1;  // bytes already there when it started (a resumed download)
};
