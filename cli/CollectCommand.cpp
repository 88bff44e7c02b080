// collect: the records of every station under a topic root into the plant's PostgreSQL, and
// one page showing every station.
#include "cli/Collect.h"

#include "cli/Interrupts.h"
#include "cli/Outcome.h"
#include "cli/Records.h"
#include "cli/StationConsole.h"
#include "console/ConsoleAssets.h"
#include "plant/Collector.h"
#include "station/ExitCode.h"
#include "station/JsonText.h"
#include "station/RecordSink.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

// A const at namespace scope is private to its source file by default; extern makes this name
// refer to the table defined elsewhere.
extern const ConsoleAssetTable kPlantAssets;

namespace {

// The time limit for one database question from the page; RunCollect passes it on as 5 * 1000 =
// 5000.
constexpr int kQuerySeconds = 5;

// The query's parameters, percent-decoded ('+' is a space).
std::map<std::string, std::string> QueryParameters(const std::string& query)
{
    // "a%20b+c" becomes "a b c". A % without two hex digits after it is kept as it stands, so
    // "50%" stays "50%" and stoi never sees text it would throw on.
    const auto decode = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+')
                out += ' ';
            else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                     std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                // Skips the two digits; the loop's own ++i steps over the %.
                i += 2;
            } else
                out += text[i];
        }
        return out;
    };
    std::map<std::string, std::string> parameters;
    std::size_t at = 0;
    // Splits before decoding, so an encoded & or = inside a value does not cut it. In
    // "station=L1&since=8h" the first & is at 10, the pair is "station=L1", and the next search
    // starts at 11. Without a further &, end is the query's size and the loop stops after that
    // pair.
    while (at < query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        // A key without = gets an empty value, which the filters treat as not given. When a key is
        // repeated, the last one wins.
        parameters[decode(pair.substr(0, eq))] = eq == std::string::npos ? std::string() : decode(pair.substr(eq + 1));
        at = end + 1;
    }
    return parameters;
}

// The body is JSON for the .csv path too, so a caller must look at the status before reading it as
// a table.
ConsoleAnswer Refusal(int status, const std::string& why) { return {status, "application/json", JsonLine({{"error", why}}) + "\n"}; }

// The filters of a query: serial, label, release, outcome, station, since; empty with the
// reason when one of them is no filter.
std::string FilterOf(std::map<std::string, std::string>& p, RecordFilter& filter)
{
    // Runs before anything is copied, so this refusal leaves filter untouched. Names are checked
    // as well as values, including parameters no filter uses.
    for (const auto& [key, value] : p)
        if (!IsUtf8(key) || !IsUtf8(value))
            return "a query's values are UTF-8 text";
    // Reading with [] adds an empty entry for a missing name, which is why p is not const. An
    // empty text means that filter was not given.
    filter.serial = p["serial"];
    filter.release = p["release"];
    filter.label = p["label"];
    filter.outcome = p["outcome"];
    if (const std::string unknown = filter.outcome.empty() ? std::string() : UnknownOutcome(filter.outcome); !unknown.empty())
        return "outcome " + unknown;
    if (!p["since"].empty() && !ParseSince(p["since"], filter.since))
        return "since is a UTC date or time (2026-12-17T06:00) or 8h, 30m, 2d";
    return {};
}

// The columns of the page's export, in one order for every station and version.
const char* const kExportColumns[] = {"ended", "started", "station", "release", "operator", "label", "slot", "port", "serial",
                                      "product", "outcome", "attempt", "exit", "seconds", "resends", "reason", "shift",
                                      "signer", "version", "sha256", "job", "file", "record_id", "seq", "station_id"};

// GET /api/attempts[.csv]?serial=&label=&release=&outcome=&station=&since=: the plant's
// database asked, newest (by ended) first; as JSON (1000 at most) or as the station's safe CSV.
ConsoleAnswer AttemptsPage(PlantDb& db, const std::string& query, bool csv)
{
    auto p = QueryParameters(query);
    RecordFilter filter;
    if (const std::string why = FilterOf(p, filter); !why.empty())
        return Refusal(400, why);
    std::string error;
    // The station is handed over beside the filter, since FilterOf does not store it there. An
    // export may take 100000 rows, the page 1000.
    const auto rows = db.Find(filter, p["station"], csv ? 100000 : 1000, error);
    if (!error.empty())
        return Refusal(503, "the database cannot be asked: " + error);
    if (csv) {
        std::string text;
        // The condition lets the loop run once even without rows, so an empty result still gives a
        // header line. With two rows, i = 0 writes the header and the first row, and i = 1 the
        // second.
        for (std::size_t i = 0; i < rows.size() || (i == 0 && rows.empty()); ++i) {
            nlohmann::ordered_json row;
            // A column the record lacks becomes an empty text, so every line has the same cells in
            // the same order whatever a station's record contains.
            for (const char* column : kExportColumns)
                row[column] = i < rows.size() && rows[i].is_object() && rows[i].contains(column) ? rows[i][column] : nlohmann::ordered_json("");
            if (i == 0)
                text += CsvRow(row, true);
            if (i < rows.size())
                text += CsvRow(row, false);
        }
        return {200, "text/csv; charset=utf-8", text};
    }
    nlohmann::ordered_json page = nlohmann::ordered_json::array();
    for (const auto& row : rows)
        page.push_back(row);
    return {200, "application/json", JsonLine(page)};
}

// GET /api/first-pass?since=&station= and /api/pareto?since=&station=: the page's plot and
// Pareto, 24 hours back unless since says otherwise.
ConsoleAnswer FiguresPage(PlantDb& db, const std::string& query, bool pareto)
{
    auto p = QueryParameters(query);
    RecordFilter filter;
    // Set before FilterOf, so the default goes through the same parsing as a typed value.
    if (p["since"].empty())
        p["since"] = "24h";
    if (const std::string why = FilterOf(p, filter); !why.empty())
        return Refusal(400, why);
    std::string error;
    // Only since and station narrow these figures. The other filters are still checked by
    // FilterOf, so an unknown outcome is answered with 400 although it would not be used.
    const auto rows = pareto ? db.FailurePareto(filter.since, p["station"], error) : db.FirstPassByHour(filter.since, p["station"], error);
    if (!error.empty())
        return Refusal(503, "the database cannot be asked: " + error);
    nlohmann::ordered_json page = nlohmann::ordered_json::array();
    for (const auto& row : rows)
        page.push_back(row);
    return {200, "application/json", JsonLine(page)};
}

}  // namespace

// CLI11 keeps references to the fields of options and fills them while parsing, so options must
// outlive the parse. The returned pointer belongs to app. Options that are not given stay empty,
// and RunCollect reads an empty serve as no page.
CLI::App* AddCollectCommand(CLI::App& app, CollectOptions& options)
{
    auto* command = app.add_subcommand("collect", "take every station's records from the plant's MQTT broker into PostgreSQL; "
                                                  "with --serve, one page showing every station");
    command->add_option("--mqtt", options.mqtt, "the plant's broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")->required();
    command->add_option("--topic", options.topic, "the root every station publishes under (each station's root is below it)")->required();
    command->add_option("--db", options.db,
                        "the database, as libpq takes it: postgresql://user@host/db or 'host=... dbname=...';\n"
                        "the password from PGPASSFILE or ~/.pgpass, never the command line")
        ->required();
    command->add_option("--mqtt-auth", options.mqttAuth, "the broker's user name (first line) and password (second line)");
    command->add_option("--mqtt-ca", options.mqttCa, "mqtts: the CA certificate (PEM) that signed the broker's");
    command->add_option("--client-id", options.clientId, "the persistent session's client id (default: made at random at the first start and kept in the database)");
    command->add_option("--serve", options.serve, "serve the plant page at http://[ADDR:]PORT/ (127.0.0.1 unless named)")->type_name("[ADDR:]PORT");
    command->add_option("--token-file", options.tokenFile, "the page's token (first line, 16 characters at least); asked of every request");
    command->footer("Creates the table attempts when it is missing; a record is stored once (its record_id is the key)\n"
                    "and committed before the broker hears it was taken. While the database is away no message is\n"
                    "taken: the broker keeps them for this collector's session. Ctrl-C or SIGTERM stops it.\n"
                    "Example:\n"
                    "  kelmo_flash collect --mqtt mqtt://localhost --topic acme/plant1 --db postgresql://kelmo@localhost/plant --serve 0.0.0.0:8090 --token-file plant.token");
    return command;
}

int RunCollect(const CollectOptions& options)
{
    CollectSettings settings;
    settings.url = options.mqtt;
    settings.topic = options.topic;
    settings.authFile = options.mqttAuth;
    settings.caFile = options.mqttCa;
    settings.conninfo = options.db;
    settings.clientId = options.clientId;
    Collector collector;
    std::string error;
    // Checked before Start, so a refused connection string is never used to connect.
    if (!ConninfoKeepsNoPassword(options.db, error)) {
        std::cerr << "kelmo_flash: " << error << "\n";
        return kExitUsage;
    }
    if (!collector.Start(settings, error)) {
        std::cerr << "kelmo_flash: " << error << "\n";
        return kExitUsage;
    }
    ConsoleServer server;
    // The latest board and its mutex are shared between the collector's publish and the page's
    // threads. The shared_ptr is copied into the query handler, so the pair lives as long as
    // either side needs it.
    auto latest = std::make_shared<std::pair<std::mutex, std::string>>();
    // Valid JSON from the start, so /api/stations can answer before the collector has published
    // its first board.
    latest->second = "{\"stations\":[],\"collector\":{}}";
    if (!options.serve.empty()) {
        ConsoleSettings console;
        bool fromFile = false;
        if (!PrepareConsole(options.serve, options.tokenFile, StderrIsTerminal(), console, fromFile, error)) {
            std::cerr << "kelmo_flash: " << error << "\n";
            return kExitUsage;
        }
        console.assets = &kPlantAssets;
        console.controls = false;
        // A connection for each of the server's asking threads, each question bounded in time.
        const auto asked = [conninfo = options.db](std::function<ConsoleAnswer(PlantDb&, const std::string&)> answer) {
            return [conninfo, answer](const std::string& query) {
                // One per thread and shared by the four database paths, since they all come from
                // this same lambda. No two threads use one connection, so no lock is needed.
                thread_local PlantDb db;
                std::string why;
                // An open connection is reused. A failed one is tried again at the next question,
                // so the page recovers by itself once the database is back.
                if (!db.Connected() && (!db.Connect(conninfo, why) || !db.LimitStatements(kQuerySeconds * 1000, why)))
                    return Refusal(503, "the database cannot be asked: " + why);
                return answer(db, query);
            };
        };
        // All paths are added before server.Start, so the first request already finds them.
        server.AddQuery("/api/attempts", asked([](PlantDb& db, const std::string& q) { return AttemptsPage(db, q, false); }));
        server.AddQuery("/api/attempts.csv", asked([](PlantDb& db, const std::string& q) { return AttemptsPage(db, q, true); }));
        server.AddQuery("/api/first-pass", asked([](PlantDb& db, const std::string& q) { return FiguresPage(db, q, false); }));
        server.AddQuery("/api/pareto", asked([](PlantDb& db, const std::string& q) { return FiguresPage(db, q, true); }));
        server.AddQuery("/api/stations", [latest](const std::string&) {
            std::lock_guard lock(latest->first);
            return ConsoleAnswer{200, "application/json", latest->second};
        });
        if (!server.Start(console, error)) {
            std::cerr << "kelmo_flash: " << error << "\n";
            return kExitUsage;
        }
        std::cerr << "plant page: " << ShownUrl(server.Url(), fromFile) << std::endl;
    }
    const auto publish = [&](const std::string& board) {
        {
            // The lock ends with this block, before Publish, so requests for /api/stations do not
            // wait while the board is sent out.
            std::lock_guard lock(latest->first);
            latest->second = board;
        }
        if (!options.serve.empty())
            server.Publish(board);
    };
    try {
        // Blocks until the collector stops; Interrupted is handed in as the question whether to
        // stop.
        collector.Run([] { return Interrupted(); }, [](const std::string& line) { std::cerr << line << std::endl; }, publish);
    } catch (const std::exception& e) {
        // Nothing from the broker should get here; if something does, it is said, not a crash.
        std::cerr << "kelmo_flash: collect stopped: " << e.what() << "\n";
        MarkFinished();
        return kExitFile;
    }
    // A fatal end is reported in place of the totals and with its own exit code, so a script can
    // tell it from a stop by signal.
    if (!collector.Fatal().empty()) {
        std::cerr << "kelmo_flash: " << collector.Fatal() << "\n";
        MarkFinished();
        return kExitUsage;
    }
    const auto totals = collector.Totals();
    std::cerr << "collect: " << totals.received << " records received, " << totals.stored << " stored, " << totals.skipped << " skipped\n";
    MarkFinished();
    return Interrupted() ? kExitInterrupted : kExitDone;
}
