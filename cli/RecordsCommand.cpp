// records: a station's journal asked the traceability question, newest first.
#include "cli/Records.h"
#include "cli/Outcome.h"
#include "station/UtcTime.h"

#include "cli/Interrupts.h"
#include "journal/Journal.h"
#include "link/DeviceText.h"
#include "station/ExitCode.h"
#include "station/JsonText.h"
#include "station/RecordSink.h"

#include <CLI/CLI.hpp>
#ifndef _WIN32
#include "plant/PlantDb.h"
#endif

#include <ctime>
#include <filesystem>
#include "journal/Utf8Path.h"
#include <iostream>
#include <regex>

namespace {

// The journal asked for, or the only one in the state folder. Empty with the reason said.
std::string WhichJournal(const RecordsOptions& options)
{
    // A path given outright wins, then a station's name; the state folder is searched only when
    // neither is there.
    if (!options.journal.empty())
        return options.journal;
    std::string error;
    if (!options.station.empty()) {
        const std::string path = DefaultJournalPath(options.station, error);
        if (path.empty())
            std::cerr << "kelmo_flash: " << error << "\n";
        // May be empty, with the reason already printed; the caller then just ends the command.
        return path;
    }
    const std::string folder = DefaultJournalFolder(error);
    if (folder.empty()) {
        std::cerr << "kelmo_flash: " << error << "\n";
        return {};
    }
    std::vector<std::string> found;
    std::string desk;  // the desk's own upgrades: read when no station keeps a journal here
    std::error_code ec;
    // With the error code, a folder that cannot be opened yields no entries instead of throwing,
    // and ends in the message for no journal. desk.sqlite is set aside, the other .sqlite files
    // are collected.
    for (const auto& entry : std::filesystem::directory_iterator(PathOfUtf8(folder), ec))
        if (entry.path().extension() == ".sqlite")
            (entry.path().stem() == "desk" ? desk : found.emplace_back()) = Utf8Of(entry.path());
    // A single station's journal is the answer even with a desk journal beside it: line3.sqlite
    // and desk.sqlite give line3. With several the choice is left to the user.
    if (found.size() == 1)
        return found[0];
    if (found.empty() && !desk.empty())
        return desk;
    if (found.empty()) {
        std::cerr << "kelmo_flash: no station's journal in " << folder << ": name one with --journal FILE\n";
    } else {
        std::cerr << "kelmo_flash: " << found.size() << " stations' journals in " << folder << "; name one with --station NAME or --journal FILE:\n";
        // The file name without its extension is what --station takes: line3.sqlite is listed as
        // line3.
        for (const std::string& path : found)
            std::cerr << "  " << Utf8Of(PathOfUtf8(path).stem()) << "\n";
    }
    return {};
}

// One table cell. A key that is missing, null or an empty string shows as "-", so no column is
// left blank; a value that is not a string is shown as its JSON text, a 3 as "3".
std::string Text(const nlohmann::ordered_json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return "-";
    const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    return text.empty() ? "-" : ShownText(text);
}

// Works in two passes, because a column's width is known only after the last record: first the
// cell texts and the widest of each column, then the printing. The keys serve as headings too.
void PrintTable(const std::vector<nlohmann::ordered_json>& records, const std::vector<const char*>& columns)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> widths;
    for (const char* c : columns)
        widths.push_back(std::string(c).size());
    for (const auto& record : records) {
        std::vector<std::string> row;
        for (const char* c : columns)
            row.push_back(Text(record, c));
        // Measured as shown on screen, not in bytes, so that columns stay aligned when a name
        // holds characters of several bytes.
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], ShownWidth(row[i]));
        rows.push_back(std::move(row));
    }
    const auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        // Each cell is filled up to its column's width plus two blanks: a cell 5 wide in a column
        // of 8 gets 5. The last cell gets none, so lines do not end in blanks.
        for (std::size_t i = 0; i < cells.size(); ++i) {
            line += cells[i];
            if (i + 1 < cells.size())
                line += std::string(widths[i] - ShownWidth(cells[i]) + 2, ' ');
        }
        std::cout << line << "\n";
    };
    print(std::vector<std::string>(columns.begin(), columns.end()));
    for (const auto& row : rows)
        print(row);
}

}  // namespace

// Tries a time ago first, then a date. utc is written only on success, so a caller's value
// survives a text that is refused.
bool ParseSince(const std::string& text, std::string& utc)
{
    if (text.size() > 32)
        return false;  // no pattern engine meets a long text from outside
    std::smatch m;
    static const std::regex ago(R"(([0-9]{1,5})([mhd]))");
    if (std::regex_match(text, m, ago)) {
        const long n = std::stol(m[1]);
        // The pattern lets only m, h and d through, so what is left is days: 8h goes back 28800
        // seconds, 2d 172800.
        const long unit = m[2] == "m" ? 60 : m[2] == "h" ? 3600 : 86400;
        utc = UtcText(std::time(nullptr) - static_cast<std::time_t>(n * unit));
        return true;
    }
    // The time of day is optional, and so are its seconds and the Z; parts left out count as 0.
    // "2026-12-17 08:00" becomes 2026-12-17T08:00:00Z.
    static const std::regex when(R"(([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?Z?)?)");
    if (!std::regex_match(text, m, when))
        return false;
    const int month = std::stoi(m[2]), day = std::stoi(m[3]);
    const int hour = m[4].matched ? std::stoi(m[4]) : 0, minute = m[5].matched ? std::stoi(m[5]) : 0, second = m[6].matched ? std::stoi(m[6]) : 0;
    // The pattern checks only the count of digits; 2026-02-30 or 24:00 gets past it and is refused
    // here.
    if (!IsCalendarDate(std::stoi(m[1]), month, day) || hour > 23 || minute > 59 || second > 59)
        return false;
    char out[64];
    // Fixed width with leading zeros, so that comparing two such texts compares the times.
    std::snprintf(out, sizeof out, "%s-%02d-%02dT%02d:%02d:%02dZ", m[1].str().c_str(), month, day, hour, minute, second);
    utc = out;
    return true;
}

// The parser keeps references to the fields of options and fills them while parsing, so options
// must outlive it.
CLI::App* AddRecordsCommand(CLI::App& app, RecordsOptions& options)
{
    auto* command = app.add_subcommand("records", "what the station's journal holds: which scanner got which release, when, from whom");
    command->add_option("--journal", options.journal, "the journal to read (default: the station's in the user's state folder)");
    command->add_option("--station", options.station, "the station whose journal to read, by the name its job gives (with --db: only its records)");
#ifndef _WIN32
    command->add_option("--db", options.db, "ask the plant's database (every station's records) instead: a libpq connection string");
#endif
    command->add_option("--serial", options.serial, "only this scanner (its USB serial number)");
    command->add_option("--label", options.label, "only this socket (its label on the bench)");
    command->add_option("--release", options.release, "only this release");
    command->add_option("--since", options.since, "only attempts started since: 2026-12-17, 2026-12-17T06:00 (UTC), or 8h, 30m, 2d ago");
    command->add_option("--outcome", options.outcome, "only this outcome: success, verify_failed, link_lost, block_refused, no_device, mismatch, ...");
    // The smallest limit is 1, which leaves the default 0 to mean that none was given.
    command->add_option("--limit", options.limit, "at most this many, the newest")->check(CLI::Range(1, 100000000));
    command->add_flag("--events", options.events,
                      "who did what to the station instead: stops, retries, operator changes, changeovers, refused\n"
                      "changeovers, each with when, who, the role and from where (with --since and --limit)");
    command->add_flag("--json", options.json, "one JSON object per record, a line each");
    command->add_flag("--csv", options.csv, "CSV (RFC 4180) with a header");
    command->footer("Newest first (by when the attempt ended). Every condition given must hold.\n"
                    "Examples:\n"
                    "  kelmo_flash records --serial KS4203\n"
                    "  kelmo_flash records --station line3 --since 8h --outcome link_lost\n"
                    "  kelmo_flash records --journal /srv/line3.sqlite --release \"K7 2.31\" --csv > k7.csv");
    return command;
}

// Checks every argument, fills records from one source, the plant's database or a journal, and
// prints them in one of three forms. No match is not a failure: the exit code is still kExitDone.
int RunRecords(const RecordsOptions& options)
{
    // Events are not upgrade attempts, so filters on a scanner or an outcome are refused rather
    // than silently ignored.
    if (options.events && (!options.serial.empty() || !options.label.empty() || !options.release.empty() || !options.outcome.empty())) {
        std::cerr << "kelmo_flash: --events reads who did what, with --since, --limit and (with --db) --station alone\n";
        return kExitUsage;
    }
    if (options.json && options.csv) {
        std::cerr << "kelmo_flash: --json or --csv, not both\n";
        return kExitUsage;
    }
    // --since is not in this list because ParseSince accepts nothing but a few ASCII forms.
    for (const std::string* text : {&options.serial, &options.label, &options.release, &options.outcome, &options.station})
        if (!IsUtf8(*text)) {
            std::cerr << "kelmo_flash: a filter holds bytes that are not UTF-8 text\n";
            return kExitUsage;
        }
    // A misspelt outcome would match nothing and look like a true "no record", so it is refused
    // with the reason.
    if (const std::string unknown = options.outcome.empty() ? std::string() : UnknownOutcome(options.outcome); !unknown.empty()) {
        std::cerr << "kelmo_flash: --outcome " << unknown << "\n";
        return kExitUsage;
    }
    RecordFilter filter;
    filter.serial = options.serial;
    filter.label = options.label;
    filter.release = options.release;
    filter.outcome = options.outcome;
    filter.limit = options.limit;
    // Writes straight into the filter; without --since the field stays empty.
    if (!options.since.empty() && !ParseSince(options.since, filter.since)) {
        std::cerr << "kelmo_flash: --since takes a UTC date and time (2026-12-17, 2026-12-17T06:00) or a time ago (8h, 30m, 2d), not '"
                  << options.since << "'\n";
        return kExitUsage;
    }
    std::string path, error;
    std::vector<nlohmann::ordered_json> records;
#ifndef _WIN32
    if (!options.db.empty()) {
        if (!options.journal.empty()) {
            std::cerr << "kelmo_flash: --journal or --db, not both\n";
            return kExitUsage;
        }
        // Checked before Connect, so a refused connection string is not used at all.
        if (!ConninfoKeepsNoPassword(options.db, error)) {
            std::cerr << "kelmo_flash: " << error << "\n";
            return kExitUsage;
        }
        PlantDb db;
        // Stands in for a file path in the message for no match further down.
        path = "the plant's database";
        if (!db.Connect(options.db, error)) {
            std::cerr << "kelmo_flash: the plant's database: " << error << "\n";
            return kExitFile;
        }
        // The station goes along as an argument because the filter is given none above. With a
        // journal the station has done its work earlier, by choosing the file.
        records = options.events ? db.FindEvents(filter, options.station, filter.limit, error)
                                 : db.Find(filter, options.station, filter.limit, error);
        // An empty result can be a true answer, so only the error text tells a failed query from
        // one without matches. The journal branch follows the same rule.
        if (!error.empty()) {
            std::cerr << "kelmo_flash: cannot ask the plant's database: " << error << "\n";
            return kExitFile;
        }
    } else
#endif
    {
        path = WhichJournal(options);
        if (path.empty())
            return kExitFile;
        Journal journal;
        if (!journal.Open(path, Journal::Mode::Reader, error)) {
            std::cerr << "kelmo_flash: " << error << "\n";
            return kExitFile;
        }
        records = options.events ? journal.FindEvents(filter, error) : journal.Find(filter, error);
        if (!error.empty()) {
            std::cerr << "kelmo_flash: cannot read the journal " << path << ": " << error << "\n";
            return kExitFile;
        }
    }
    if (options.json) {
        for (const auto& record : records)
            std::cout << JsonLine(record) << "\n";
    } else if (options.csv) {
        // The header is built from the first record, so without records nothing is printed, not
        // even a header.
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i == 0)
                std::cout << CsvRow(records[i], true);
            std::cout << CsvRow(records[i], false);
        }
    } else if (records.empty()) {
        // Goes to stderr, so stdout stays empty when nothing matched. The JSON and CSV forms print
        // no message in that case.
        std::cerr << "no record in " << path << " matches\n";
    } else if (options.events) {
        // The station column appears only for the database, which holds many stations; a journal
        // is read for one.
        if (!options.db.empty())
            PrintTable(records, {"time", "station", "kind", "who", "role", "from", "detail"});
        else
            PrintTable(records, {"time", "kind", "who", "role", "from", "detail"});
    } else if (!options.db.empty()) {
        PrintTable(records, {"ended", "station", "serial", "label", "release", "operator", "outcome", "attempt", "seq"});
    } else {
        PrintTable(records, {"ended", "serial", "label", "release", "operator", "outcome", "attempt", "seq"});
    }
    std::cout.flush();
    return kExitDone;
}
