/*
 * Turns what a DeviceModel counted and a PtyServer timed into a report, either as lines for a
 * person or as one JSON object. FiguresOf reduces the server's raw timing samples to medians, 99th
 * percentiles and totals, and belongs after serving, since the served time is set only then. Both
 * writers take that result together with the model's counters, and neither changes the model or
 * the server.
 */
#include "emulator/Summary.h"

#include "protocol/Commands.h"

#include <algorithm>
#include <sstream>

namespace emu {

namespace {

struct CommandName {
    std::uint8_t code;
    const char* name;
};
// The order here is the order in both reports, and the names double as JSON keys, so renaming one
// changes what a reader of the JSON must look up.
constexpr CommandName kCommandNames[] = {
    {CMD_QUERY_DEVICE, "query"}, {CMD_CHECK_PRODUCT, "check"}, {CMD_SET_BLOCK, "select"},
    {CMD_WRITE_BLOCK, "write"},  {CMD_READ_BLOCK, "read"},     {CMD_FINISH, "finish"},
};

// A code without an entry counts as 0, so both reports list every command in the table.
long Count(const DeviceStats& stats, std::uint8_t code)
{
    const auto it = stats.packets.find(code);
    return it == stats.packets.end() ? 0 : it->second;
}

}  // namespace

// Takes the samples by value because it sorts them; the server's own list keeps its time order.
TurnaroundFigures Summarise(std::vector<double> gaps)
{
    TurnaroundFigures f;
    f.count = gaps.size();
    // Without samples there is no element to pick below, so the figures stay 0.
    if (gaps.empty())
        return f;
    std::sort(gaps.begin(), gaps.end());
    for (double g : gaps)
        f.totalUs += g;
    // With an even count this is the upper of the middle two: 4 gaps give index 2, the third
    // smallest.
    f.medianUs = gaps[gaps.size() / 2];
    // The index rounds down: 200 gaps give 198, the second largest, while up to 100 gaps simply
    // give the largest.
    f.p99Us = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
    return f;
}

LineFigures FiguresOf(const PtyServer& server)
{
    return {Summarise(server.TurnaroundsUs()), Summarise(server.LatenessUs()), server.ServeSeconds(), server.ActiveSeconds()};
}

std::string SummaryText(const DeviceModel& model, const LineFigures& line)
{
    const TurnaroundFigures& gaps = line.gaps;
    const TurnaroundFigures& lateness = line.lateness;
    const DeviceStats& s = model.Stats();
    std::ostringstream out;
    out << "emulator summary:\n  packets:";
    for (const auto& c : kCommandNames)
        out << " " << c.name << "=" << Count(s, c.code);
    out << "\n  violations: " << s.violations << "\n  blocks written: " << s.blocksWritten
        << "\n  finish: " << (s.finished ? "received, block " + std::to_string(s.finishBlock) : std::string("not received"))
        << "\n  output discarded by the host: " << s.outputDiscarded << "\n  faults injected:";
    if (s.faults.empty())
        out << " none";
    for (const auto& [name, n] : s.faults)
        out << " " << name << "=" << n;
    out << "\n  bytes: host->scanner " << s.bytesIn << ", scanner->host " << s.bytesOut << "\n";
    // Timing without samples is left out of the text; the JSON keeps its keys and prints zeros.
    if (gaps.count > 0)
        out << "  host turnaround: median " << gaps.medianUs << " us, p99 " << gaps.p99Us << " us over " << gaps.count
            << " exchanges\n";
    if (lateness.count > 0)
        out << "  pacing: last byte of a reply late by median " << lateness.medianUs << " us, p99 " << lateness.p99Us
            << " us over " << lateness.count << " replies\n";
    out << "  served for " << line.seconds << " s\n";
    return out.str();
}

std::string SummaryJson(const DeviceModel& model, const LineFigures& line)
{
    const TurnaroundFigures& gaps = line.gaps;
    const TurnaroundFigures& lateness = line.lateness;
    const DeviceStats& s = model.Stats();
    std::ostringstream out;
    out << "{\"packets\":{";
    bool first = true;
    for (const auto& c : kCommandNames) {
        out << (first ? "" : ",") << "\"" << c.name << "\":" << Count(s, c.code);
        first = false;
    }
    // finish_block is written even when finished is false, so a reader must look at finished
    // first.
    out << "},\"violations\":" << s.violations << ",\"blocks_written\":" << s.blocksWritten
        << ",\"finished\":" << (s.finished ? "true" : "false") << ",\"finish_block\":" << s.finishBlock
        << ",\"output_discarded\":" << s.outputDiscarded << ",\"faults\":{";
    // Starts the comma rule afresh, or the nested object would open with a comma.
    first = true;
    for (const auto& [name, n] : s.faults) {
        out << (first ? "" : ",") << "\"" << name << "\":" << n;
        first = false;
    }
    // Totals are summed in µs; dividing by 1e6 gives seconds, so 2500000 becomes 2.5.
    out << "},\"bytes_in\":" << s.bytesIn << ",\"bytes_out\":" << s.bytesOut << ",\"turnaround_median_us\":" << gaps.medianUs
        << ",\"turnaround_p99_us\":" << gaps.p99Us << ",\"turnaround_total_s\":" << gaps.totalUs / 1e6
        << ",\"exchanges_timed\":" << gaps.count << ",\"pacing_late_median_us\":" << lateness.medianUs
        << ",\"pacing_late_p99_us\":" << lateness.p99Us << ",\"pacing_late_total_s\":" << lateness.totalUs / 1e6
        << ",\"seconds\":" << line.seconds << ",\"active_seconds\":" << line.activeSeconds
        << "}";
    return out.str();
}

}  // namespace emu
