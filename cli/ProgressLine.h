#pragma once
// One line on stderr, redrawn: phase, percent, bytes, rate and time left.
#include "platform/Window.h"

#include <chrono>
#include <cstdio>
#include <mutex>

class ProgressLine {
public:
    explicit ProgressLine(std::FILE* out) : m_out(out) {}
    void Update(const UpgradeProgress& progress);
    void Clear();   // before another line is printed
    void Finish();  // leaves the last state on its own line

private:
    void Draw(const UpgradeProgress& progress);

    std::FILE* m_out;
    std::mutex m_mutex;
    bool m_shown = false;
    std::size_t m_width = 0;  // characters of the line on screen
    UpgradeProgress m_last{UpgradePhase::Identifying, 0, 0};
    UpgradePhase m_phase = UpgradePhase::Identifying;
    std::chrono::steady_clock::time_point m_phaseStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_lastDraw{};
};
