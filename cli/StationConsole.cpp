/*
 * Ties a running station to its web console. Starting checks the address and the tokens and opens
 * a separate journal connection, and the server starts as the last step, so a failed check leaves
 * nothing listening. From then on the caller's loop drives Tick, which takes the commands the
 * server has queued, carries them out on the Station, answers each with an HTTP status and
 * publishes the state at a limited rate. New records go out as CSV rows through Recorded. Record
 * pages for /api/records bypass that loop: the server's threads read them from the journal, one at
 * a time under a mutex.
 */
#include "cli/StationConsole.h"

#include "cli/Changeover.h"
#include "console/ConsoleGuard.h"
#include "console/ConsoleState.h"
#include "station/JsonText.h"
#include "station/RecordSink.h"

#include <fstream>
#include <mutex>
#include <random>

namespace {

// Four times a second at most: what the eye can follow, and little for a slow network.
constexpr auto kPublishEvery = std::chrono::milliseconds(250);

// Each hex digit takes the low four bits of one draw, so 32 digits carry 128 bits. That also meets
// the rules ReadToken sets for a token from a file.
std::string MadeToken()
{
    std::random_device random;
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i)
        token += digits[random() & 15];
    return token;
}

bool ReadToken(const std::string& path, std::string& token, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the token file " + path;
        return false;
    }
    std::getline(in, token);
    // An empty file sets the stream's fail bit but not its bad bit, so it passes this test with an
    // empty token and is refused by the length check below.
    if (in.bad()) {
        error = "cannot read the token file " + path;
        return false;
    }
    // Strips what may trail the token, such as the '\r' of a Windows line ending. Leading spaces
    // stay, and the check below refuses them.
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
    if (token.size() < 16 || token.find_first_of(" ;,\"") != std::string::npos) {
        error = "the token in " + path + " must be at least 16 characters on its first line, with no space, ';', ',' or '\"'";
        return false;
    }
    return true;
}

// The engineer's token file: the token on its first line, as the operator's, and a line
// "name: Ines Duarte" naming whose it is, so that a changeover names the engineer who made it.
bool ReadEngineerToken(const std::string& path, std::string& token, std::string& name, std::string& error)
{
    if (!ReadToken(path, token, error))
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::getline(in, line);  // the token
    while (std::getline(in, line)) {
        // Lines without the prefix are skipped, so a file with no name line still succeeds and
        // leaves name as it was. With several name lines the last one stands, but each must be
        // valid.
        if (line.size() < 5 || (line.compare(0, 5, "name:") != 0 && line.compare(0, 5, "Name:") != 0))
            continue;
        name = OperatorName(line.substr(5));
        if (name.empty()) {
            error = "the name in " + path + " must be 1 to 64 characters after \"name:\", with no control characters";
            return false;
        }
    }
    return true;
}

// GET /api/records?after=SEQ&limit=N: the journal's records after seq, in seq order, for a plant
// that pulls instead of subscribing.
ConsoleAnswer RecordsPage(Journal& journal, const std::string& query)
{
    constexpr int kMostAPage = 1000;
    std::int64_t after = 0;
    int limit = 100;
    const auto bad = [](const std::string& why) { return ConsoleAnswer{400, "application/json", JsonLine({{"error", why}}) + "\n"}; };
    std::size_t at = 0;
    // Walks the pairs between '&' signs; unknown keys are passed over. For "after=5&limit=2", at
    // goes 0, 8, 16, and 16 is past the size of 15, which ends the loop.
    while (at <= query.size() && !query.empty()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        const std::string key = pair.substr(0, eq), value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        if (key == "after" || key == "limit") {
            // Eighteen digits are at most 999999999999999999, which fits 64 bits, so std::stoll
            // cannot throw once this test has passed. A minus sign is refused as a non-digit.
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                return bad(key + " is a whole number of 0 or more");
            // The limit is capped before the cast to int, so 5000 becomes 1000 instead of an
            // error, while 0 gets through here and is refused after the loop.
            if (key == "after")
                after = std::stoll(value);
            else
                limit = static_cast<int>(std::min<long long>(std::stoll(value), kMostAPage));
        }
        at = end + 1;
    }
    if (limit < 1)
        return bad("limit is 1 to 1000");
    std::string error;
    // A failed read is told by error, not by an empty result: having no records after seq is still
    // a 200, with an empty array.
    const auto records = journal.After(after, limit, error);
    if (!error.empty())
        return {503, "application/json", JsonLine({{"error", "the journal cannot be read: " + error}}) + "\n"};
    nlohmann::ordered_json page = nlohmann::ordered_json::array();
    for (const auto& record : records)
        page.push_back(record);
    return {200, "application/json", JsonLine(page)};
}

}  // namespace

bool PrepareConsole(const std::string& serve, const std::string& tokenFile, bool onTerminal, ConsoleSettings& settings,
                    bool& tokenFromFile, std::string& error)
{
    if (!ParseServeAddress(serve, settings.address, settings.port)) {
        error = "--serve takes [ADDR:]PORT (8080, 0.0.0.0:8080, [::1]:8080), not '" + serve + "'";
        return false;
    }
    tokenFromFile = false;
    // A token file is used even on the loopback. Without one, a loopback address leaves
    // settings.token as it was, and any other address gets a made token or a refusal.
    if (!tokenFile.empty()) {
        if (!ReadToken(tokenFile, settings.token, error))
            return false;
        tokenFromFile = true;
    } else if (!IsLoopback(settings.address)) {
        // Off the loopback, anyone on the network could otherwise press Stop. A token made
        // here is shown once, on the terminal: never into a log, a pipe or a service's journal.
        if (!onTerminal) {
            error = "--serve " + serve + " is off the loopback and needs a token, and there is no terminal to show a made one on: "
                    "give it with --token-file FILE";
            return false;
        }
        settings.token = MadeToken();
    }
    return true;
}

std::string ShownUrl(const std::string& url, bool tokenFromFile)
{
    // When the URL has no '?', find gives npos and substr keeps the whole of it.
    return tokenFromFile ? url.substr(0, url.find('?')) + "  (with the token from the token file: ?token=...)" : url;
}

bool StationConsole::Start(const std::string& serve, const std::string& tokenFile, const std::string& engineerTokenFile, bool onTerminal,
                           const std::string& journal, std::string& error)
{
    // Its own connection, asked by one of the server's asking threads at a time.
    auto reader = std::make_shared<Journal>();
    if (!reader->Open(journal, Journal::Mode::Reader, error))
        return false;
    // The handler shares ownership of the connection and the mutex, because it goes on being
    // called after Start has returned and its locals are gone.
    auto one = std::make_shared<std::mutex>();
    m_server.AddQuery("/api/records", [reader, one](const std::string& query) {
        std::lock_guard lock(*one);
        return RecordsPage(*reader, query);
    });
    ConsoleSettings settings;
    if (!PrepareConsole(serve, tokenFile, onTerminal, settings, m_tokenFromFile, error))
        return false;
    if (!engineerTokenFile.empty()) {
        if (!ReadEngineerToken(engineerTokenFile, settings.engineerToken, settings.engineerName, error))
            return false;
        m_engineerNamed = !settings.engineerName.empty();
        // With equal tokens the two roles could not be told apart. An operator's token left empty
        // on the loopback cannot match, since ReadToken demands at least 16 characters.
        if (settings.engineerToken == settings.token) {
            error = "the engineer's token must differ from the operator's";
            return false;
        }
    }
    return m_server.Start(settings, error);
}

std::string StationConsole::Address() const
{
    const std::string url = m_server.Url();
    return url.substr(0, url.find('?'));
}

std::string StationConsole::Shown() const
{
    return ShownUrl(m_server.Url(), m_tokenFromFile);
}

void StationConsole::Tick(Station& station, bool takeControls)
{
    // Each command taken is answered exactly once, either here while stopping or after the switch.
    // The cases therefore leave with break, never with return.
    for (ConsoleCommand& command : m_server.TakeCommands()) {
        if (!takeControls) {
            command.answer(409, "the station is stopping");
            continue;
        }
        // Turns a slot control's outcome into a status: 202 when taken, 409 when it does not apply
        // now, 404 for anything else.
        const auto status = [](Station::Control c) { return c == Station::Control::Taken ? 202 : c == Station::Control::NotNow ? 409 : 404; };
        // Every control is kept with who pressed it and from where, whatever became of it.
        const auto audit = [&](const char* kind, const std::string& detail) {
            station.Audit(kind, station.Setup().operatorName, command.role, command.origin, detail);
        };
        int answer = 409;
        std::string reason;
        switch (command.verb) {
        case ConsoleCommand::Verb::StopSlot:
            answer = status(station.StopSocket(command.slot));
            audit("stop", command.slot);
            break;
        case ConsoleCommand::Verb::RetrySlot:
            answer = status(station.RetrySocket(command.slot));
            audit("retry", command.slot);
            break;
        case ConsoleCommand::Verb::StartAll: {
            // Starting nothing is a conflict, not a success, but it is audited all the same, as "0
            // new scanners started".
            const int started = station.StartAll();
            answer = started > 0 ? 202 : 409;
            audit("start_all", std::to_string(started) + " new scanners started");
            break;
        }
        case ConsoleCommand::Verb::NewShift:
            station.RestartCounts(true);
            answer = 202;
            audit("new_shift", "the counters start again");
            break;
        case ConsoleCommand::Verb::RetryFailed: {
            const int started = station.RetryFailed();
            answer = started > 0 ? 202 : 409;
            audit("retry_failed", std::to_string(started) + " started again");
            break;
        }
        case ConsoleCommand::Verb::StopAll: {
            // Every upgrade under way, as if stopped one by one: the station serves on.
            int stopped = 0;
            // The comparison adds 1 for each socket whose stop was taken and 0 for the rest. Three
            // sockets with two taken give "2 stopped" and 202; none taken gives 409.
            for (const Socket& socket : station.Sockets())
                stopped += station.StopSocket(socket.id) == Station::Control::Taken;
            answer = stopped > 0 ? 202 : 409;
            audit("stop_all", std::to_string(stopped) + " stopped");
            break;
        }
        case ConsoleCommand::Verb::SetOperator: {
            // With exceptions turned off, malformed JSON parses to a discarded value that is not
            // an object, so it ends as an empty name and a 400 like any other bad body.
            const auto body = nlohmann::json::parse(command.body, nullptr, false);
            const std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
                                         ? OperatorName(body["name"].get<std::string>())
                                         : std::string();
            if (name.empty()) {
                answer = 400;
                reason = "send {\"name\": \"...\"}: 1 to 64 characters, no control characters";
                break;
            }
            // Copied before SetOperator replaces it, so that the audit line can show both names,
            // for example "operator (none) -> " and the new one.
            const std::string was = station.Setup().operatorName;
            station.SetOperator(name);
            station.Audit("operator", name, command.role, command.origin, "operator " + (was.empty() ? std::string("(none)") : was) + " -> " + name);
            answer = 202;
            break;
        }
        case ConsoleCommand::Verb::ChangeJob: {
            const auto body = nlohmann::json::parse(command.body, nullptr, false);
            // Gives an empty string for a missing key, a value that is not a string or a body that
            // is not an object. The contains test must come first, as operator[] on a const object
            // needs the key to exist.
            const auto text = [&](const char* key) {
                return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
            };
            // The role is tested before the content, so an operator gets 403 whatever the body
            // holds.
            if (command.role != "engineer") {
                answer = 403;
                reason = "changing the release needs the engineer's token";
                audit("changeover_refused", reason);
                break;
            }
            if (text("job").empty()) {
                answer = 400;
                reason = "send {\"job\": \"<the job file's text>\", \"signature\": \"<its .minisig file's text>\"}";
                audit("changeover_refused", reason);
                break;
            }
            // Only the JSON boolean true asks for a check. A 1 or the string "true" does not
            // compare equal and goes on to the real changeover.
            if (body.contains("check") && body["check"] == true) {
                // Verified and read, not taken: what the engineer is asked to confirm.
                StationSetup next;
                if (PrepareChangeover(m_rules, "the posted job", text("job"), text("signature"), m_rules.releases, true, station, next, reason)) {
                    answer = 200;
                    reason = "release " + next.release + " for station " + station.Setup().station + ", signed by " +
                             SignerText(next.signer, next.signerComment);
                } else {
                    answer = 422;
                }
                break;
            }
            bool taken = false;
            // The engineer whose token it was made it; one whose file names nobody is said so.
            reason = ChangeRelease(station, m_rules, "the posted job", text("job"), text("signature"), m_rules.releases, true, command.role,
                                   command.who.empty() ? "(the engineer's token names nobody)" : command.who, command.origin, taken);
            // The status follows the taken flag, not the text that came back; on success that text
            // is dropped and the answer carries no reason.
            answer = taken ? 202 : 422;
            if (taken)
                reason.clear();
            else
                reason = reason.substr(reason.find(": ") + 2);
            break;
        }
        }
        command.answer(answer, reason);
        m_lastPublish = {};  // the page sees the effect at once
    }
    const auto now = std::chrono::steady_clock::now();
    // After a publish at 1000 ms, a turn at 1200 returns here and one at 1250 publishes. A command
    // handled at 1100 has zeroed m_lastPublish, so that same turn publishes. The steady clock
    // keeps the spacing right when the system time is changed.
    if (now - m_lastPublish < kPublishEvery)
        return;
    m_lastPublish = now;
    m_server.Publish(JsonLine(ConsoleState(station, m_feedLine)));
}

void StationConsole::Recorded(const nlohmann::ordered_json& record)
{
    // The first record goes through CsvRow twice, once for the header and once for its own row, so
    // three records make four appends. The flag lasts as long as this object.
    if (!m_csvHeaderSent)
        m_server.AppendRecords(CsvRow(record, true));
    m_csvHeaderSent = true;
    m_server.AppendRecords(CsvRow(record, false));
}
