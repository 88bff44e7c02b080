/*
 * Keeps a station's records and events in one SQLite file, each row holding its whole JSON body
 * beside a few columns used for lookup. Open must succeed first: it checks the layout version, in
 * Station mode also takes the lock and makes the tables, and reads the identity that Append and
 * AppendEvent put into each row. Both store through Insert, which numbers and writes a row in one
 * transaction. Waiting hands out rows with delivered = 0 and MarkStoredUpTo sets that flag, so the
 * same tables serve as the outbox.
 */
#include "journal/Journal.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include "journal/Utf8Path.h"
#include <random>

namespace {

// Each statement prepared, bound and finalised in one place, so that no path leaks one.
class Statement {
public:
    // m_rc holds the result of the prepare until the first Step overwrites it, so Ok has its
    // meaning only before stepping.
    Statement(sqlite3* db, const std::string& sql) : m_db(db) { m_rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr); }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return m_rc == SQLITE_OK; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as Field's result may be
    // gone before Step. Parameters count from 1, columns from 0.
    void Bind(int i, const std::string& text) { sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT); }
    void Bind(int i, std::int64_t n) { sqlite3_bind_int64(m_stmt, i, n); }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return m_rc = sqlite3_step(m_stmt); }
    bool Reset() { return sqlite3_reset(m_stmt) == SQLITE_OK; }
    std::int64_t Number(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string Text(int column) const
    {
        // The text is fetched before its byte count, so that the count is that of the UTF-8 form.
        // A NULL column becomes an empty string.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }
    std::string Error() const { return sqlite3_errmsg(m_db); }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

// The layout below; a journal of a higher number is refused rather than misread. Version 2: a
// record is delivered once the plant's database holds it, not when the broker took it.
constexpr int kSchemaVersion = 2;

// Run at each Station open, so each statement leaves alone what already exists. AUTOINCREMENT
// keeps a seq from being given out again after a delete. The two waiting indexes cover undelivered
// rows only, so looking for them does not slow down as the journal grows.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS station (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS records (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  record_id TEXT NOT NULL UNIQUE,
  started TEXT NOT NULL,
  serial TEXT NOT NULL,
  label TEXT NOT NULL,
  release TEXT NOT NULL,
  outcome TEXT NOT NULL,
  body TEXT NOT NULL,
  delivered INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS records_serial ON records (serial);
CREATE INDEX IF NOT EXISTS records_label ON records (label);
CREATE INDEX IF NOT EXISTS records_release ON records (release);
CREATE INDEX IF NOT EXISTS records_started ON records (started);
CREATE INDEX IF NOT EXISTS records_waiting ON records (seq) WHERE delivered = 0;
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  time TEXT NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  delivered INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS events_waiting ON events (seq) WHERE delivered = 0;
)";

// A missing member or one that is not a string becomes an empty string, which the NOT NULL columns
// accept; body still holds what the row really had.
std::string Field(const nlohmann::ordered_json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A station's name as a file name: what a job says must not reach another folder.
std::string FileNameOf(const std::string& name)
{
    std::string out;
    for (const char c : name)
        out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ? c : '_';
    // A leading dot would give a hidden file or a name like "..", which becomes "station_.."; an
    // empty name becomes "station".
    if (out.empty() || out[0] == '.')
        out = "station" + (out.empty() ? "" : "_" + out);
    return out;
}

}  // namespace

Journal::~Journal()
{
    // Runs before the member m_lock is destroyed, so the database is closed by the time another
    // station can take the lock.
    if (m_db)
        sqlite3_close_v2(m_db);
}

bool Journal::Exec(const char* sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    // SQLite allocated message, so it is copied first and then freed; sqlite3_free accepts null.
    error = message ? message : sqlite3_errmsg(m_db);
    sqlite3_free(message);
    return false;
}

bool Journal::Open(const std::string& path, Mode mode, std::string& error)
{
    m_path = path;
    // Failures of Open return through here, so m_db is null again and IsOpen tells the truth.
    // SQLite can hand back a handle even when opening fails, and that one needs closing too. The
    // reason is copied before the close, because sqlite3_errmsg's text belongs to the handle.
    const auto failed = [&](const std::string& why) {
        error = "cannot open the journal " + path + ": " + why;
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = nullptr;
        return false;
    };
    if (mode == Mode::Station) {
        std::error_code ec;
        const std::filesystem::path folder = PathOfUtf8(path).parent_path();
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec) && !std::filesystem::create_directories(folder, ec))
            return failed("cannot make the folder " + Utf8Of(folder) + ": " + ec.message());
        bool held = false;
        std::string why;
        // The lock goes with the file itself: two names of one journal (a link, a relative path)
        // are still one writer's.
        std::filesystem::path real = std::filesystem::weakly_canonical(PathOfUtf8(path), ec);
        if (ec)
            real = PathOfUtf8(path);
        // Taken before the database is opened or created, so a second station is turned away
        // without touching it.
        if (!m_lock.Take(Utf8Of(real) + ".lock", held, why))
            return failed(held ? "another station is writing it; give each station its own with --journal FILE" : why);
    } else if (!std::filesystem::exists(PathOfUtf8(path))) {
        return failed("there is no such file");
    }
    // Only Station may create the file. FULLMUTEX has SQLite serialise calls made on this
    // connection from different threads.
    const int flags = mode == Mode::Reader ? SQLITE_OPEN_READONLY : mode == Mode::Outbox ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
        return failed(m_db ? sqlite3_errmsg(m_db) : "out of memory");
    sqlite3_busy_timeout(m_db, 5000);
    std::string why;
    bool olderLayout = false;
    // A journal made by a newer program may hold what this one would misread or undo.
    {
        // The braces finalise this statement before the journal mode is changed and the tables are
        // made, so no read of ours is still open then.
        Statement version(m_db, "PRAGMA user_version");
        // A new database reports 0, which counts as neither newer nor older, so it has no delivery
        // marks reset.
        const int found = version.Ok() && version.Step() == SQLITE_ROW ? static_cast<int>(version.Number(0)) : 0;
        if (found > kSchemaVersion)
            return failed("it was written by a newer kelmo_flash (journal version " + std::to_string(found) + ", this one reads up to " +
                          std::to_string(kSchemaVersion) + "); use that program, or give this one a journal of its own");
        olderLayout = found > 0 && found < kSchemaVersion;
    }
    if (mode == Mode::Station) {
        // WAL lets the feed and the readers in while the station writes; FULL syncs each
        // commit, so an attempt shown ended survives a power cut.
        if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", why) || !Exec(kSchema, why))
            return failed(why);
        // Version 1 marked a record delivered when the broker took it, which a broker with no
        // collector subscribed drops: all of it goes again once, and the plant keeps one of each.
        const std::string upgrade = std::string("BEGIN IMMEDIATE; ") +
                                    (olderLayout ? "UPDATE records SET delivered = 0; UPDATE events SET delivered = 0; " : "") +
                                    "PRAGMA user_version = " + std::to_string(kSchemaVersion) + "; COMMIT;";
        // The script stops at its first failing statement. The cleared marks and the new version
        // number are therefore committed together or, after the ROLLBACK, not at all, and a later
        // open does not clear the marks a second time.
        if (!Exec(upgrade.c_str(), why)) {
            std::string ignored;
            Exec("ROLLBACK", ignored);
            return failed(why);
        }
        // client_key is never published: the station's MQTT client id is made from it, so that no
        // other client can take the station's place on the broker.
        if (!Exec("INSERT OR IGNORE INTO station (key, value) VALUES ('station_id', lower(hex(randomblob(16)))); "
                  "INSERT OR IGNORE INTO station (key, value) VALUES ('client_key', lower(hex(randomblob(16))));",
                  why))
            return failed(why);
    } else if (mode == Mode::Outbox) {
        // A delivery mark lost to a power cut costs one record sent twice, which consumers drop.
        Exec("PRAGMA synchronous=NORMAL;", why);
    }
    // Doubles as the test that this is a journal at all: without a station table the prepare
    // fails. The id is inserted once and then kept, so each later open reads the same one.
    Statement id(m_db, "SELECT value FROM station WHERE key = 'station_id'");
    if (!id.Ok())
        return failed("it is not a station's journal (" + id.Error() + ")");
    if (id.Step() == SQLITE_ROW)
        m_stationId = id.Text(0);
    Statement key(m_db, "SELECT value FROM station WHERE key = 'client_key'");
    if (key.Ok() && key.Step() == SQLITE_ROW)
        m_clientKey = key.Text(0);
    return true;
}

void Journal::Patience(int ms)
{
    if (m_db)
        sqlite3_busy_timeout(m_db, ms);
}

bool Journal::Append(nlohmann::ordered_json& record, std::string& error)
{
    // An id already present is kept, so a record appended again after a failure has the same one,
    // and the UNIQUE column refuses it if the first try was stored after all.
    if (!record.contains("record_id") || !record["record_id"].is_string())
        record["record_id"] = NewUuid();
    record["station_id"] = m_stationId;
    return Insert("records", {"record_id", "started", "serial", "label", "release", "outcome"}, record, error);
}

bool Journal::AppendEvent(nlohmann::ordered_json& event, std::string& error)
{
    // Unlike a record's id, this one is replaced on each call.
    event["event_id"] = NewUuid();
    event["station_id"] = m_stationId;
    return Insert("events", {"event_id", "time", "kind"}, event, error);
}

bool Journal::Insert(const char* table, const std::vector<const char*>& columns, nlohmann::ordered_json& row, std::string& error)
{
    if (!m_db) {
        error = "the journal is not open";
        return false;
    }
    // IMMEDIATE takes the write lock at once, so no other connection can use the same seq between
    // the SELECT and the INSERT below.
    if (!Exec("BEGIN IMMEDIATE", error))
        return false;
    const auto rollBack = [&](const std::string& why) {
        error = why;
        // A failure of the ROLLBACK itself goes into a string of its own, so the caller still gets
        // the first reason.
        std::string ignored;
        Exec("ROLLBACK", ignored);
        row["seq"] = nullptr;
        return false;
    };
    // Table and column names are this file's own constants, never a caller's text.
    Statement next(m_db, std::string("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = '") + table + "'), 0) + 1");
    if (!next.Ok() || next.Step() != SQLITE_ROW)
        return rollBack(next.Error());
    // Set before the row is dumped, so that body and column carry the same number; Find returns
    // only the body. If the table's highest seq so far is 41, both get 42; a table never written
    // to starts at 1.
    row["seq"] = next.Number(0);
    // For an event, names becomes "seq, event_id, time, kind" and marks "?, ?, ?, ?"; body adds
    // the fifth of each.
    std::string names = "seq", marks = "?";
    for (const char* column : columns) {
        names += std::string(", ") + column;
        marks += ", ?";
    }
    Statement insert(m_db, std::string("INSERT INTO ") + table + " (" + names + ", body) VALUES (" + marks + ", ?)");
    if (!insert.Ok())
        return rollBack(insert.Error());
    // Binding must follow the order of names: seq, the columns, then body.
    int at = 1;
    insert.Bind(at++, next.Number(0));
    for (const char* column : columns)
        insert.Bind(at++, Field(row, column));
    // With replace, bytes that are not UTF-8 become U+FFFD. The default handler would throw here,
    // with the transaction still open.
    insert.Bind(at, row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (insert.Step() != SQLITE_DONE)
        return rollBack(insert.Error());
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then fail, so it is rolled back as well.
    return Exec("COMMIT", error) || rollBack(error);
}

// Of the filter only since and limit count here; the other members are ignored.
std::vector<nlohmann::ordered_json> Journal::FindEvents(const RecordFilter& filter, std::string& error)
{
    // WHERE 1 holds for each row, so a condition can be added with AND whether or not another came
    // before it.
    std::string sql = "SELECT body FROM events WHERE 1";
    std::vector<std::string> texts;
    if (!filter.since.empty()) {
        sql += " AND time >= ?";
        texts.push_back(filter.since);
    }
    sql += " ORDER BY seq DESC LIMIT ?";
    // SQLite reads a negative LIMIT as no limit, whereas 0 would return nothing.
    return Rows(sql, texts, {filter.limit > 0 ? filter.limit : -1}, error);
}

// Binds the texts first and the numbers after them, so a query must have its placeholders in that
// order, and its first column must be the JSON body. When a step fails, the rows read so far are
// returned with error set. Success leaves error as it was, so it must come in empty for the caller
// to tell the two apart.
std::vector<nlohmann::ordered_json> Journal::Rows(const std::string& sql, const std::vector<std::string>& texts,
                                                  const std::vector<std::int64_t>& numbers, std::string& error)
{
    std::vector<nlohmann::ordered_json> rows;
    Statement query(m_db, sql);
    if (!query.Ok()) {
        error = query.Error();
        return rows;
    }
    int i = 1;
    for (const std::string& text : texts)
        query.Bind(i++, text);
    for (const std::int64_t n : numbers)
        query.Bind(i++, n);
    int rc;
    // The parse is told not to throw: a body that is not JSON becomes a discarded value in the
    // list, and the rows after it are still read.
    while ((rc = query.Step()) == SQLITE_ROW)
        rows.push_back(nlohmann::ordered_json::parse(query.Text(0), nullptr, false));
    if (rc != SQLITE_DONE)
        error = query.Error();
    return rows;
}

std::vector<nlohmann::ordered_json> Journal::Find(const RecordFilter& filter, std::string& error)
{
    std::string sql = "SELECT body FROM records WHERE 1";
    std::vector<std::string> texts;
    // Adds the clause and its text together, which keeps placeholders and texts in step however
    // many conditions are left out.
    const auto condition = [&](const std::string& value, const char* clause) {
        if (value.empty())
            return;
        sql += clause;
        texts.push_back(value);
    };
    condition(filter.serial, " AND serial = ?");
    condition(filter.label, " AND label = ?");
    condition(filter.release, " AND release = ?");
    condition(filter.outcome, " AND outcome = ?");
    // Times are compared as text, which matches their order in time only while they share one ISO
    // 8601 form.
    condition(filter.since, " AND started >= ?");
    sql += " ORDER BY seq DESC LIMIT ?";
    return Rows(sql, texts, {filter.limit > 0 ? filter.limit : -1}, error);
}

std::vector<nlohmann::ordered_json> Journal::After(std::int64_t seq, int limit, std::string& error)
{
    // Here limit goes to SQLite unchanged, so 0 returns no rows instead of all of them.
    return Rows("SELECT body FROM records WHERE seq > ? ORDER BY seq LIMIT ?", {}, {seq, limit}, error);
}

// To page through, pass the last seq received as afterSeq. There is no error to report through: a
// failure gives an empty or shortened list.
std::vector<std::pair<std::int64_t, std::string>> Journal::Waiting(std::int64_t afterSeq, int limit, bool events)
{
    std::vector<std::pair<std::int64_t, std::string>> waiting;
    Statement query(m_db, events ? "SELECT seq, body FROM events WHERE delivered = 0 AND seq > ? ORDER BY seq LIMIT ?"
                                 : "SELECT seq, body FROM records WHERE delivered = 0 AND seq > ? ORDER BY seq LIMIT ?");
    if (!query.Ok())
        return waiting;
    query.Bind(1, afterSeq);
    query.Bind(2, static_cast<std::int64_t>(limit));
    while (query.Step() == SQLITE_ROW)
        waiting.emplace_back(query.Number(0), query.Text(1));
    return waiting;
}

bool Journal::MarkStoredUpTo(std::int64_t seq, const std::string& id, bool events, std::string& error)
{
    // The first row has seq 1, so 0 or less names no row: there is no id to compare and nothing to
    // mark.
    if (seq <= 0)
        return true;
    // The plant names the newest of them by its id as well: a journal put back from a copy numbers
    // its new records again from where the copy ended, and those the plant does not hold.
    Statement which(m_db, events ? "SELECT event_id FROM events WHERE seq = ?" : "SELECT record_id FROM records WHERE seq = ?");
    if (!which.Ok()) {
        error = which.Error();
        return false;
    }
    which.Bind(1, seq);
    const int found = which.Step();
    if (found != SQLITE_ROW || which.Text(0) != id) {
        error = std::string("the plant holds ") + (events ? "events" : "records") + " up to " + std::to_string(seq) +
                (found == SQLITE_ROW ? ", but not this journal's (was it put back from a copy?)" : ", more than this journal has written (was it put back from a copy?)");
        return false;
    }
    // Rows already marked are left out, so repeating a call changes nothing. With 5 to 8 waiting
    // and seq 7, rows 5 to 7 are marked and 8 goes on waiting.
    Statement mark(m_db, events ? "UPDATE events SET delivered = 1 WHERE delivered = 0 AND seq <= ?"
                                : "UPDATE records SET delivered = 1 WHERE delivered = 0 AND seq <= ?");
    if (!mark.Ok()) {
        error = mark.Error();
        return false;
    }
    mark.Bind(1, seq);
    if (mark.Step() != SQLITE_DONE) {
        error = mark.Error();
        return false;
    }
    return true;
}

std::int64_t Journal::WaitingCount(bool events)
{
    Statement count(m_db, events ? "SELECT count(*) FROM events WHERE delivered = 0" : "SELECT count(*) FROM records WHERE delivered = 0");
    // -1 means the count could not be read, as distinct from 0, nothing waiting.
    return count.Ok() && count.Step() == SQLITE_ROW ? count.Number(0) : -1;
}

std::string DefaultJournalFolder(std::string& error)
{
    const auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::string(value) : std::string();
    };
#ifdef _WIN32
    const std::string base = env("LOCALAPPDATA");
    if (base.empty()) {
        error = "LOCALAPPDATA is not set: name the journal with --journal FILE";
        return {};
    }
    return base + "\\kelmo_isp";
#else
    std::string base = env("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is treated as unset, as the XDG specification asks; otherwise the
    // journal's place would depend on the working directory.
    if (base.empty() || base[0] != '/') {
        const std::string home = env("HOME");
        if (home.empty()) {
            error = "neither XDG_STATE_HOME nor HOME is set: name the journal with --journal FILE";
            return {};
        }
        base = home + "/.local/state";
    }
    return base + "/kelmo_isp";
#endif
}

std::string DefaultJournalPath(const std::string& stationName, std::string& error)
{
    const std::string folder = DefaultJournalFolder(error);
    if (folder.empty())
        return {};
#ifdef _WIN32
    return folder + "\\" + FileNameOf(stationName) + ".sqlite";
#else
    return folder + "/" + FileNameOf(stationName) + ".sqlite";
#endif
}

std::string NewUuid()
{
    // Each thread seeds a generator of its own once, on its first call, so concurrent calls share
    // no state and need no lock.
    static thread_local std::mt19937_64 random([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }());
    std::uint64_t high = random(), low = random();
    // Bits 12 to 15 of high start the third group, which therefore begins with 4; the top two bits
    // of low become 10, so the fourth begins with 8, 9, a or b.
    high = (high & ~0xF000ull) | 0x4000ull;               // version 4
    low = (low & ~(3ull << 62)) | (2ull << 62);           // the RFC's variant
    // 32 hex digits, 4 hyphens and the closing zero.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                  static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}
