/*
 * Holds the plant database's connection and schema, and sorts its failures. Connect must succeed
 * before statements are run, because Exec and Ask use m_conn as it stands, and ClientId needs the
 * collector table that EnsureTable makes. Exec sends plain SQL text; Ask sends bound values and
 * sorts a failure into Down, where the same statement may succeed later, or Refused, where the
 * fault lies with the values. That choice rests on the connection's state and on
 * SqlStateIsTheServers. ConnectTrouble turns libpq's text into advice for Connect to return.
 */
#include "plant/PlantDb.h"

#include "plant/PlantDbDetail.h"
#include "plant/PlantMessage.h"

#include <memory>
#include <cstdio>
#include <cstdlib>
#include <random>

using namespace plantdb;

namespace {

// Every statement says IF NOT EXISTS, so the whole can run on a database already in use. The ALTER
// lines are needed because CREATE TABLE IF NOT EXISTS leaves a stations table that is already
// there as it is, without the held columns.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS attempts (
  record_id text PRIMARY KEY,
  seq bigint,
  station_id text,
  station text,
  topic text,
  started timestamptz,
  ended timestamptz,
  release text,
  operator text,
  label text,
  slot text,
  port text,
  serial text,
  product text,
  file text,
  sha256 text,
  job text,
  attempt integer,
  outcome text,
  exit integer,
  seconds double precision,
  resends integer,
  reason text,
  version text,
  clock_synced boolean,
  record jsonb NOT NULL,
  received timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS attempts_serial ON attempts (serial);
CREATE INDEX IF NOT EXISTS attempts_release ON attempts (release);
CREATE INDEX IF NOT EXISTS attempts_station ON attempts (station);
CREATE INDEX IF NOT EXISTS attempts_ended ON attempts (ended);
CREATE INDEX IF NOT EXISTS attempts_started ON attempts (started DESC NULLS LAST, seq DESC);
CREATE INDEX IF NOT EXISTS attempts_ended_order ON attempts (ended DESC NULLS LAST, seq DESC);
CREATE TABLE IF NOT EXISTS stations (
  topic text PRIMARY KEY,
  station_id text UNIQUE,
  station text UNIQUE,
  bound timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS collector (
  key text PRIMARY KEY,
  value text NOT NULL
);
CREATE INDEX IF NOT EXISTS attempts_station_seq ON attempts (station_id, seq);
CREATE TABLE IF NOT EXISTS events (
  event_id text PRIMARY KEY,
  seq bigint,
  station_id text,
  station text,
  topic text,
  time timestamptz,
  kind text,
  who text,
  role text,
  "from" text,
  detail text,
  release text,
  event jsonb NOT NULL,
  received timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS events_time ON events (time DESC NULLS LAST, seq DESC);
CREATE INDEX IF NOT EXISTS events_station_seq ON events (station_id, seq);
CREATE TABLE IF NOT EXISTS refused (
  station_id text NOT NULL,
  kind text NOT NULL,
  seq bigint NOT NULL,
  item_id text NOT NULL,
  reason text NOT NULL,
  body text NOT NULL,
  received timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station_id, kind, seq, item_id)
);
ALTER TABLE stations ADD COLUMN IF NOT EXISTS records_held bigint NOT NULL DEFAULT 0;
ALTER TABLE stations ADD COLUMN IF NOT EXISTS records_held_id text NOT NULL DEFAULT '';
ALTER TABLE stations ADD COLUMN IF NOT EXISTS events_held bigint NOT NULL DEFAULT 0;
ALTER TABLE stations ADD COLUMN IF NOT EXISTS events_held_id text NOT NULL DEFAULT '';
)";

}  // namespace

// Without a five-character code nothing is known of the cause, so the answer is true and the
// record waits rather than being dropped.
bool SqlStateIsTheServers(const char* state)
{
    // With the connection still good, a statement that fails is the record's doing (its text too
    // long for an index, a number out of range, ...), and retrying it would fail for ever. Only
    // the classes that say the server itself is in trouble keep the record waiting: a full disk
    // or a shutdown must not drop what it could not store.
    if (!state || std::string(state).size() != 5)
        return true;
    // The first two characters of a SQLSTATE are its class: 53100 (disk full) gives 53 and returns
    // true, while 22003 (number out of range) gives 22 and falls through to false.
    const std::string cls(state, 2);
    for (const char* server : {"08", "40", "53", "57", "58", "XX", "25"})
        if (cls == server)
            return true;
    return false;
}

bool ConninfoKeepsNoPassword(const std::string& conninfo, std::string& why)
{
    if (!LoadLibpq()) {
        why = LibpqLoadError();
        return false;
    }
    char* message = nullptr;
    // This reads the string without connecting and sets values just for the options the string
    // itself names, so a password from the environment or a password file does not count here.
    PQconninfoOption* options = Pq().conninfoParse(conninfo.c_str(), &message);
    if (!options) {
        why = "'--db' is not a connection string libpq reads: " + Trimmed(message ? message : "out of memory");
        if (message)
            free(message);  // libpq's own, from malloc
        return false;
    }
    bool password = false;
    // The array ends with an entry whose keyword is null. An empty password gives nothing away and
    // passes.
    for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (std::string(o->keyword) == "password" && o->val && *o->val)
            password = true;
    Pq().conninfoFree(options);
    if (password)
        why = "--db carries a password, which every user of this computer sees in the process list; put it in the file PGPASSFILE "
              "names or in ~/.pgpass (a line host:port:database:user:password, mode 0600) and leave it out of --db";
    return !password;
}

// The first match wins. Roles and databases share the words "does not exist", so each test also
// looks for the noun. Only the first branch sets never: the other troubles can be cured without
// changing the connection string.
std::string ConnectTrouble(const std::string& libpq, const std::string& host, const std::string& port, const std::string& db,
                           const std::string& user, bool& never)
{
    never = false;
    const auto has = [&](const char* words) { return libpq.find(words) != std::string::npos; };
    const std::string where = (host.empty() ? std::string("localhost") : host) + (port.empty() ? "" : ":" + port);
    // Empty parts become what a password file line accepts: no host, no port, database plant and
    // user anna give localhost:5432:plant:anna:PASSWORD.
    const std::string pgpass = "a line " + (host.empty() ? std::string("localhost") : host) + ":" + (port.empty() ? "5432" : port) + ":" +
                               (db.empty() ? "*" : db) + ":" + (user.empty() ? "*" : user) +
                               ":PASSWORD in ~/.pgpass (mode 0600) or in the file PGPASSFILE names";
    std::string said;
    if (has("invalid ") || has("missing \"=\"") || has("unrecognized") || has("unterminated")) {
        never = true;
        said = "the connection string cannot work: fix --db";
    } else if (has("password authentication failed") || has("no password supplied")) {
        said = "the server refused user " + user + "'s password: put " + pgpass;
    } else if (has("role \"") && has("does not exist")) {
        said = "the server has no user " + user + ": make it with 'createuser --pwprompt " + user + "' (as postgres)";
    } else if (has("not permitted to log in")) {
        said = "user " + user + " may not log in: 'ALTER ROLE " + user + " LOGIN' (as postgres), or make it with createuser, which allows it";
    } else if (has("database \"") && has("does not exist")) {
        said = "the server has no database " + db + ": make it with 'createdb -O " + user + " " + db + "' (as postgres)";
    } else if (has("no pg_hba.conf entry")) {
        said = "the server's pg_hba.conf lets user " + user + " in from nowhere here: add a line for this host";
    } else if (has("Connection refused") || has("could not connect") || has("No such file or directory") || has("timeout expired") ||
               has("could not translate host name") || has("unreachable") || has("Connection timed out")) {
        said = "cannot reach the PostgreSQL server at " + where + ": is it running, and is that its address?";
    } else {
        said = "cannot connect to the PostgreSQL server at " + where;
    }
    // Puts libpq's text on one line: a run of newlines and tabs becomes one space, and none at the
    // start, so "a", newline, tab, "b" becomes "a b".
    std::string flat;
    for (const char c : libpq)
        if (c == '\n' || c == '\t')
            flat += flat.empty() || flat.back() == ' ' ? "" : " ";
        else
            flat += c;
    return said + " (" + Trimmed(flat) + ")";
}

PlantDb::~PlantDb()
{
    // A null m_conn can mean that the library was never loaded, and Pq() would then dereference a
    // null pointer.
    if (m_conn)
        Pq().finish(m_conn);
}

bool PlantDb::Connect(const std::string& conninfo, std::string& error)
{
    if (m_conn)
        Pq().finish(m_conn);
    // Kept before the attempt, so that Rows can connect again with it even after this one fails.
    m_conninfo = conninfo;
    if (!LoadLibpq()) {
        error = LibpqLoadError();
        return false;
    }
    // A connection that fails still leaves an object here, which holds the error text read below.
    // It stays in m_conn, not Connected(), until the next Connect or the destructor frees it.
    m_conn = Pq().connectdb(conninfo.c_str());
    if (!m_conn || Pq().status(m_conn) != CONNECTION_OK) {
        if (!m_conn) {
            error = "out of memory";
            return false;
        }
        const auto text = [](const char* value) { return std::string(value ? value : ""); };
        error = ConnectTrouble(Trimmed(Pq().errorMessage(m_conn)), text(Pq().host(m_conn)), text(Pq().port(m_conn)), text(Pq().db(m_conn)),
                               text(Pq().user(m_conn)), m_neverWorks);
        return false;
    }
    Pq().setNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);  // "already exists, skipping" is no news
    // Times are the records' own UTC.
    std::string ignored;
    // The session's zone decides how date_trunc cuts hours and how times are printed, and
    // FirstPassByHour writes a literal Z after its hours.
    Exec("SET TIME ZONE 'UTC'", ignored);
    return true;
}

bool PlantDb::LimitStatements(int ms, std::string& error)
{
    // SET takes no bound parameters, so the number is put into the text; being an int, it needs no
    // quoting. A statement cut off by the limit fails with 57014, whose class 57 makes Ask answer
    // Down.
    return Exec(("SET statement_timeout = " + std::to_string(ms)).c_str(), error);
}

// PQstatus tells what libpq last noticed and does not ask the server: a lost connection shows up
// only after a call on it has failed.
bool PlantDb::Connected() const { return m_conn && Pq().status(m_conn) == CONNECTION_OK; }

bool PlantDb::Exec(const char* sql, std::string& error)
{
    // Given several statements in one string, as with the schema, PQexec stops at the first that
    // fails and returns that one's result, so the error below is the right one.
    Result result(Pq().exec(m_conn, sql));
    const auto status = Pq().resultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return true;
    error = Pq().resultErrorMessage(result.get());
    while (!error.empty() && error.back() == '\n')
        error.pop_back();
    return false;
}

bool PlantDb::EnsureTable(std::string& error)
{
    return Exec(kSchema, error);
}

PlantDb::Insert PlantDb::Ask(const char* sql, std::initializer_list<std::string> values, std::vector<std::string>& row, std::string& error)
{
    // These pointers borrow from values, which outlives the call. Each value is a string, so this
    // way cannot send an SQL NULL.
    std::vector<const char*> params;
    for (const std::string& v : values)
        params.push_back(v.c_str());
    Result result(Pq().execParams(m_conn, sql, static_cast<int>(params.size()), nullptr, params.data(), nullptr, nullptr, 0));
    const auto status = Pq().resultStatus(result.get());
    row.clear();
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        // Done with an empty row means that no row came back, which callers must check for. An SQL
        // NULL arrives as an empty string.
        if (status == PGRES_TUPLES_OK && Pq().ntuples(result.get()) > 0)
            for (int c = 0; c < Pq().nfields(result.get()); ++c)
                row.emplace_back(Pq().getvalue(result.get(), 0, c));
        return Insert::Done;
    }
    error = result ? Trimmed(Pq().resultErrorMessage(result.get())) : std::string();
    if (error.empty())
        error = "the connection is gone";
    // A missing result has no SQLSTATE, which counts as the server's trouble. On a good connection
    // a duplicate key, 23505, gives Refused.
    return !Connected() || SqlStateIsTheServers(Pq().resultErrorField(result.get(), PG_DIAG_SQLSTATE)) ? Insert::Down : Insert::Refused;
}

std::string PlantDb::ClientId(const std::string& topic, std::string& error)
{
    // Made at the first start and kept with the plant's data: a name nobody can derive from
    // what the plant publishes, so no other client can take the collector's session.
    std::random_device random;
    // The 14 characters of the prefix, 24 hex digits and the ending NUL take 39 of the 48 bytes.
    char made[48];
    std::snprintf(made, sizeof made, "kelmo-collect-%08x%08x%08x", random(), random(), random());
    std::vector<std::string> row;
    const std::string key = "client_id " + topic;
    // From the second start on, the insert meets the existing key and does nothing, so the new
    // name is thrown away and the SELECT returns the first one. Reading it back also gives two
    // collectors starting together the same id.
    if (Ask("INSERT INTO collector (key, value) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING", {key, std::string(made)}, row, error) !=
            Insert::Done ||
        Ask("SELECT value FROM collector WHERE key = $1", {key}, row, error) != Insert::Done)
        return {};
    if (row.empty())
        error = "the collector's client id was not kept";
    return row.empty() ? std::string() : row[0];
}

