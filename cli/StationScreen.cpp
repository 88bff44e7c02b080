#include "cli/StationScreen.h"

#include "cli/ProgressLine.h"

#include <algorithm>

namespace {

std::string Pad(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

std::string Seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

std::string Counts(const StationCounts& c)
{
    return std::to_string(c.succeeded) + " succeeded, " + std::to_string(c.failed) + " failed";
}

}  // namespace

StationScreen::StationScreen(std::FILE* out, bool rows, std::string watching)
    : m_out(out), m_rows(rows), m_watching(std::move(watching))
{
}

void StationScreen::Line(const std::string& text)
{
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void StationScreen::Started(const ScannerRun& run)
{
    if (!m_rows)
        Line(run.Name() + ": started" + (run.serial.empty() ? "" : " (serial " + run.serial + ")"));
}

void StationScreen::Progressed(ScannerRun& run)
{
    if (m_rows)
        return;
    const int tenth = run.total > 0 ? static_cast<int>(10 * run.done / run.total) : -1;
    if (tenth == run.lastTenth)
        return;
    if (tenth <= 0 || run.lastTenth < 0)
        Line(run.Name() + ": " + run.phase);
    else
        Line(run.Name() + ": " + run.phase + " " + std::to_string(10 * tenth) + "%");
    run.lastTenth = tenth;
}

void StationScreen::Ended(const ScannerRun& run)
{
    if (m_rows)
        return;
    if (run.Succeeded())
        Line(run.Name() + ": " + OrDash(run.message) + " (" + Seconds(run.seconds) + ")");
    else
        Line(run.Name() + ": failed (exit " + std::to_string(run.exit) + "): " + run.reason);
}

std::string StationScreen::Row(const ScannerRun& run) const
{
    if (run.ended)
        return run.Succeeded() ? "done    " + OrDash(run.message) + " (" + Seconds(run.seconds) + ")"
                               : "FAILED  " + run.reason;
    std::string text = Pad(run.phase, 12);
    if (run.total > 0) {
        const auto now = std::chrono::steady_clock::now();
        char figures[96];
        std::snprintf(figures, sizeof figures, "%3d%%  %10s/s  %s left", static_cast<int>(100 * run.done / run.total),
                      FormatSize(run.clock.Rate(run.done, now)).c_str(),
                      FormatMinutes(run.clock.SecondsLeft(run.done, run.total, now)).c_str());
        text += figures;
    }
    return text;
}

void StationScreen::Refresh(const std::vector<std::unique_ptr<ScannerRun>>& runs, const StationCounts& counts, bool force)
{
    if (!m_rows)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_lastDraw < std::chrono::milliseconds(200))
        return;
    m_lastDraw = now;
    std::size_t slotW = 4, portW = 4, serialW = 6;
    for (const auto& r : runs) {
        slotW = std::max(slotW, OrDash(r->slot).size());
        portW = std::max(portW, r->port.size());
        serialW = std::max(serialW, OrDash(r->serial).size());
    }
    std::vector<std::string> lines;
    lines.push_back(Pad("slot", slotW) + "  " + Pad("port", portW) + "  " + Pad("serial", serialW) + "  state");
    for (const auto& r : runs)
        lines.push_back(Pad(OrDash(r->slot), slotW) + "  " + Pad(r->port, portW) + "  " + Pad(OrDash(r->serial), serialW) + "  " +
                        Row(*r));
    std::string status = Counts(counts) + ", " + std::to_string(counts.running) + " running";
    if (!m_watching.empty())
        status = "watching " + m_watching + ": " + status + "  (Ctrl-C to stop)";
    lines.push_back(status);

    // Back to the top of the last drawing; each line is cut to the width, so none wraps and
    // the count of lines to go back stays right.
    const std::size_t width = static_cast<std::size_t>(TerminalColumns(m_out));
    std::string frame;
    if (m_drawn > 0)
        frame += "\r\x1b[" + std::to_string(m_drawn) + "A";
    for (std::string& line : lines) {
        if (line.size() >= width)
            line.resize(width - 1);
        frame += line + "\x1b[K\n";
    }
    std::fputs(frame.c_str(), m_out);
    std::fflush(m_out);
    m_drawn = static_cast<int>(lines.size());
}

void StationScreen::Summary(const std::vector<std::unique_ptr<ScannerRun>>& runs, const StationCounts& counts)
{
    Line(Counts(counts));
    for (const auto& r : runs)
        if (r->ended && !r->Succeeded())
            Line("  " + r->port + (r->slot.empty() ? "" : " (slot " + r->slot + ")") + ": " + r->reason);
}
