/*
 * Shows the station's progress in one of two modes fixed by m_rows. With rows on, Started,
 * Progressed and Ended print nothing, and Refresh rebuilds the whole table from the station's
 * sockets and runs; with rows off, Refresh returns at once and those three print a line per event.
 * Notice and Summary print in both modes. What ties the drawing together is m_drawn, the number of
 * lines the last redraw left above the cursor: Refresh and Notice move up by it, so text written
 * between two redraws must reset it as Notice does.
 */
#include "cli/StationScreen.h"

#include "cli/ProgressLine.h"
#include "link/DeviceText.h"

#include <algorithm>

namespace {

// Width is counted in shown columns rather than bytes, so a label with accented letters still
// lines up. Text already as wide as the column, or wider, comes back unchanged.
std::string Pad(std::string text, std::size_t width)
{
    if (const std::size_t shown = ShownWidth(text); shown < width)
        text.append(width - shown, ' ');
    return text;
}

// A line cut to width columns, never inside a character.
std::string Cut(const std::string& line, std::size_t width)
{
    std::size_t columns = 0, i = 0;
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so the loop can only stop at the first
    // byte of a character. With width 1, the bytes C3 A9 31 count 1 at C3, skip A9 and stop at 31,
    // which keeps the two bytes of the first character whole. Every character counts as one
    // column.
    for (; i < line.size(); ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++columns > width)
            break;
    return line.substr(0, i);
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

std::string CountsText(const StationCounts& c)
{
    char figures[96];
    // A negative yield means there is no figure yet and shows as "-". Otherwise adding 0.5 before
    // the cast rounds to the nearest percent: 0.746 gives 75.1, shown as "75 %". The temporary
    // string behind c_str() lives until the snprintf call has ended.
    std::snprintf(figures, sizeof figures, ", %d attempts, first pass %s, %.0f per hour", c.attempts,
                  c.firstPassYield < 0 ? "-" : (std::to_string(static_cast<int>(c.firstPassYield * 100 + 0.5)) + " %").c_str(), c.perHour);
    return std::to_string(c.succeeded) + " passed, " + std::to_string(c.failed) + " failed, " + std::to_string(c.running) + " running" +
           figures;
}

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
        Line(run.Name() + ": started" + (run.attempt > 1 ? ", attempt " + std::to_string(run.attempt) : "") +
             (run.serial.empty() ? "" : " (serial " + ShownText(run.serial) + ")"));
}

void StationScreen::Notice(const std::string& text)
{
    // Above the rows, which the next redraw puts back below it.
    if (m_rows && m_drawn > 0) {
        // Returns to the first row and clears from there to the end of the screen. With m_drawn at
        // 0 the next Refresh does not move up, so it cannot overwrite the notice.
        std::fprintf(m_out, "\r\x1b[%dA\x1b[J", m_drawn);
        m_drawn = 0;
    }
    Line("kelmo_flash: " + text);
}

void StationScreen::Progressed(ScannerRun& run)
{
    if (m_rows)
        return;
    // Whole tenths, rounded down: 37 of 100 gives 3, printed as 30%. A phase without a known total
    // gives -1, which also avoids dividing by zero.
    const int tenth = run.total > 0 ? static_cast<int>(10 * run.done / run.total) : -1;
    if (tenth == run.lastTenth)
        return;
    // At the start of a phase, or when no tenth was known before, the phase name stands alone;
    // later tenths add the percentage.
    if (tenth <= 0 || run.lastTenth < 0)
        Line(run.Name() + ": " + run.phase);
    else
        Line(run.Name() + ": " + run.phase + " " + std::to_string(10 * tenth) + "%");
    // The last printed tenth is kept in the run itself, so each scanner has its own and repeated
    // reports within one tenth stay silent.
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
    const std::string attempt = run.attempt > 1 ? " (attempt " + std::to_string(run.attempt) + ")" : "";
    // The three state words are padded to eight columns, so the message or reason starts at the
    // same place in every ended row.
    if (run.ended)
        return run.Succeeded() ? "done    " + OrDash(run.message) + " (" + Seconds(run.seconds) + ")" + attempt
                               : (run.outcome == "stopped" ? "STOPPED " : "FAILED  ") + run.reason + attempt;
    std::string text = Pad(run.phase, 12);
    if (run.total > 0) {
        // One reading of the clock serves both the rate and the time left, so the two figures
        // agree.
        const auto now = std::chrono::steady_clock::now();
        char figures[96];
        std::snprintf(figures, sizeof figures, "%3d%%  %10s/s  %s left", static_cast<int>(100 * run.done / run.total),
                      FormatSize(run.clock.Rate(run.done, now)).c_str(),
                      FormatMinutes(run.clock.SecondsLeft(run.done, run.total, now)).c_str());
        text += figures;
    }
    return text + attempt;
}

void StationScreen::Refresh(const Station& station, const std::string& keys, bool force)
{
    if (!m_rows)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_lastDraw < std::chrono::milliseconds(200))
        return;
    // Forced redraws also restart the 200 ms interval, so an unforced one right after them is
    // skipped.
    m_lastDraw = now;
    const auto& runs = station.Runs();
    // The starting widths are the lengths of the header words "label", "slot", "port" and
    // "serial"; the loop can only widen them.
    std::size_t labelW = 5, slotW = 4, portW = 4, serialW = 6;
    for (const Socket& s : station.Sockets()) {
        labelW = std::max(labelW, ShownWidth(s.label));
        if (!s.last)
            continue;
        const ScannerRun& r = *runs[*s.last];
        slotW = std::max(slotW, OrDash(r.slot).size());
        portW = std::max(portW, ShownWidth(r.port));
        serialW = std::max(serialW, ShownWidth(ShownText(OrDash(r.serial))));
    }
    std::vector<std::string> lines;
    lines.push_back(Pad("label", labelW) + "  " + Pad("slot", slotW) + "  " + Pad("port", portW) + "  " + Pad("serial", serialW) + "  state");
    for (const Socket& s : station.Sockets()) {
        // A socket that has had no run has no index into runs, so this test must come before
        // runs[*s.last].
        if (!s.last) {
            lines.push_back(Pad(s.label, labelW) + "  " + Pad(s.location, slotW) + "  " + Pad("-", portW) + "  " + Pad("-", serialW) +
                            "  empty");
            continue;
        }
        const ScannerRun& r = *runs[*s.last];
        lines.push_back(Pad(s.label, labelW) + "  " + Pad(OrDash(r.slot), slotW) + "  " + Pad(r.port, portW) + "  " +
                        Pad(ShownText(OrDash(r.serial)), serialW) + "  " + Row(r));
    }
    std::string status = CountsText(station.Counts());
    if (!m_watching.empty())
        status = "watching " + ShownText(m_watching) + ": " + status;
    lines.push_back(status);
    if (!m_feedLine.empty())
        lines.push_back(m_feedLine);
    if (!keys.empty())
        lines.push_back(keys);

    // Back to the top of the last drawing; each line is cut to the width, so none wraps and
    // the count of lines to go back stays right.
    const std::size_t width = static_cast<std::size_t>(TerminalColumns(m_out));
    std::string frame;
    if (m_drawn > 0)
        frame += "\r\x1b[" + std::to_string(m_drawn) + "A";
    // The last column stays free, so the cursor never reaches the edge before the newline.
    // Clearing to the end of the line removes what a longer earlier text left there.
    for (const std::string& line : lines)
        frame += Cut(line, width - 1) + "\x1b[K\n";
    if (static_cast<int>(lines.size()) < m_drawn)
        frame += "\x1b[J";  // the keys' row of the last drawing, gone from this one
    std::fputs(frame.c_str(), m_out);
    std::fflush(m_out);
    // Must equal the number of newlines just written, or the next redraw starts on the wrong row.
    m_drawn = static_cast<int>(lines.size());
}

void StationScreen::Summary(const Station& station)
{
    const StationCounts counts = station.Counts();
    Line(Counts(counts) + " (" + CountsText(counts) + ")");
    // Each socket whose scanner failed in the end, with the reason of its last attempt.
    for (const Socket& s : station.Sockets())
        if (s.last && station.Runs()[*s.last]->ended && !station.Runs()[*s.last]->Succeeded()) {
            const ScannerRun& r = *station.Runs()[*s.last];
            // The label is printed only when it differs from both port and slot, so no name
            // appears twice. Label A1 on port COM3 in slot 1-1.3 gives "A1 COM3 (slot 1-1.3): "
            // and the reason.
            const bool named = r.label != r.port && r.label != r.slot;
            Line("  " + (named ? r.label + " " : std::string()) + r.port + (r.slot.empty() ? "" : " (slot " + r.slot + ")") + ": " + r.reason);
        }
}
