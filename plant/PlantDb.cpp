#include "plant/PlantDb.h"

#include "plant/Libpq.h"

#include <memory>
#include <regex>

namespace {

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
)";

const char* const kInsert =
    "INSERT INTO attempts (record_id, seq, station_id, station, topic, started, ended, release, operator, label, slot, port, serial, "
    "product, file, sha256, job, attempt, outcome, exit, seconds, resends, reason, version, clock_synced, record) VALUES ("
    "$1, $2::bigint, $3, $4, $5, $6::timestamptz, $7::timestamptz, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18::integer, $19, "
    "$20::integer, $21::double precision, $22::integer, $23, $24, $25::boolean, $26::jsonb) ON CONFLICT (record_id) DO NOTHING";

// Every call but Connect's first is behind a connection, made once the library was loaded.
const Libpq& Pq() { return *LoadLibpq(); }

struct ClearResult {
    void operator()(PGresult* r) const { Pq().clear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// A member as the text PostgreSQL casts, or null (nullopt) when absent or of the wrong kind.
std::optional<std::string> Param(const nlohmann::json& r, const char* key, bool number = false)
{
    const auto it = r.find(key);
    if (it == r.end() || it->is_null())
        return std::nullopt;
    if (it->is_string() && !number)
        return it->get<std::string>();
    if ((it->is_number() || it->is_boolean()) && number)
        return it->dump();
    return std::nullopt;
}

bool IsTime(const std::string& text)
{
    static const std::regex utc(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z)");
    return std::regex_match(text, utc);
}

}  // namespace

bool RecordIsWhole(const nlohmann::json& record, std::string& why)
{
    if (!record.is_object())
        why = "not a JSON object";
    else if (!record.contains("record_id") || !record["record_id"].is_string() || record["record_id"].get<std::string>().empty() ||
             record["record_id"].get<std::string>().size() > 64)
        why = "no record_id";
    else
        for (const char* key : {"started", "ended"})
            if (const auto t = Param(record, key); t && !t->empty() && !IsTime(*t))
                why = std::string("\"") + key + "\" is not a UTC time";
    return why.empty();
}

PlantDb::~PlantDb()
{
    if (m_conn)
        Pq().finish(m_conn);
}

bool PlantDb::Connect(const std::string& conninfo, std::string& error)
{
    if (m_conn)
        Pq().finish(m_conn);
    m_conninfo = conninfo;
    if (!LoadLibpq()) {
        error = LibpqLoadError();
        return false;
    }
    m_conn = Pq().connectdb(conninfo.c_str());
    if (!m_conn || Pq().status(m_conn) != CONNECTION_OK) {
        error = m_conn ? Pq().errorMessage(m_conn) : "out of memory";
        while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
            error.pop_back();
        return false;
    }
    // Times are the records' own UTC.
    std::string ignored;
    Exec("SET TIME ZONE 'UTC'", ignored);
    return true;
}

bool PlantDb::Connected() const { return m_conn && Pq().status(m_conn) == CONNECTION_OK; }

bool PlantDb::Exec(const char* sql, std::string& error)
{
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

PlantDb::Insert PlantDb::StoreOne(const nlohmann::json& r, const std::string& topic, std::string& error)
{
    std::optional<std::string> values[26] = {
        Param(r, "record_id"), Param(r, "seq", true), Param(r, "station_id"), Param(r, "station"), topic,
        Param(r, "started"), Param(r, "ended"), Param(r, "release"), Param(r, "operator"), Param(r, "label"),
        Param(r, "slot"), Param(r, "port"), Param(r, "serial"), Param(r, "product"), Param(r, "file"),
        Param(r, "sha256"), Param(r, "job"), Param(r, "attempt", true), Param(r, "outcome"), Param(r, "exit", true),
        Param(r, "seconds", true), Param(r, "resends", true), Param(r, "reason"), Param(r, "version"), Param(r, "clock_synced", true),
        r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    for (int i : {5, 6})
        if (values[i] && values[i]->empty())
            values[i].reset();
    const char* params[26];
    for (int i = 0; i < 26; ++i)
        params[i] = values[i] ? values[i]->c_str() : nullptr;
    Result result(Pq().execParams(m_conn, kInsert, 26, nullptr, params, nullptr, nullptr, 0));
    if (Pq().resultStatus(result.get()) == PGRES_COMMAND_OK)
        return Insert::Done;
    error = Pq().resultErrorMessage(result.get());
    while (!error.empty() && error.back() == '\n')
        error.pop_back();
    if (!Connected())
        return Insert::Down;
    // Data the database will not take (SQLSTATE class 22 or 23) is the record's fault; anything
    // else is the database's, and the record waits for it.
    const char* state = Pq().resultErrorField(result.get(), PG_DIAG_SQLSTATE);
    return state && (std::string(state).rfind("22", 0) == 0 || std::string(state).rfind("23", 0) == 0) ? Insert::Refused : Insert::Down;
}

PlantDb::Insert PlantDb::Store(const std::vector<nlohmann::json>& records, const std::vector<std::string>& topics,
                               std::vector<bool>& refused, std::string& error)
{
    refused.assign(records.size(), false);
    if (!Connected())
        return Insert::Down;
    if (!Exec("BEGIN", error))
        return Insert::Down;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // A savepoint each, so one record the database refuses costs only itself.
        if (!Exec("SAVEPOINT one", error))
            return Insert::Down;
        const Insert one = StoreOne(records[i], topics[i], error);
        if (one == Insert::Down) {
            std::string ignored;
            Exec("ROLLBACK", ignored);
            return Insert::Down;
        }
        std::string ignored;
        if (one == Insert::Refused) {
            refused[i] = true;
            Exec("ROLLBACK TO SAVEPOINT one", ignored);
        } else {
            Exec("RELEASE SAVEPOINT one", ignored);
        }
    }
    if (!Exec("COMMIT", error))
        return Insert::Down;
    return Insert::Done;
}

std::vector<nlohmann::ordered_json> PlantDb::Find(const RecordFilter& filter, const std::string& station, int limit, std::string& error)
{
    std::vector<nlohmann::ordered_json> rows;
    if (!Connected() && !Connect(m_conninfo, error))
        return rows;
    // Every condition is a bound parameter; an empty one holds for every row.
    const char* sql =
        "SELECT record::text FROM attempts WHERE ($1 = '' OR serial = $1) AND ($2 = '' OR label = $2) AND ($3 = '' OR release = $3) "
        "AND ($4 = '' OR outcome = $4) AND ($5 = '' OR station = $5) AND ($6 = '' OR started >= $6::timestamptz) "
        "ORDER BY started DESC NULLS LAST, seq DESC LIMIT $7::integer";
    const std::string lim = std::to_string(limit > 0 ? limit : 1000000);
    const char* params[7] = {filter.serial.c_str(), filter.label.c_str(), filter.release.c_str(), filter.outcome.c_str(),
                             station.c_str(), filter.since.c_str(), lim.c_str()};
    Result result(Pq().execParams(m_conn, sql, 7, nullptr, params, nullptr, nullptr, 0));
    if (Pq().resultStatus(result.get()) != PGRES_TUPLES_OK && Pq().status(m_conn) == CONNECTION_BAD) {
        // The server went away since the last question (a restart): once more on a new connection.
        Pq().reset(m_conn);
        result.reset(Pq().execParams(m_conn, sql, 7, nullptr, params, nullptr, nullptr, 0));
    }
    if (Pq().resultStatus(result.get()) != PGRES_TUPLES_OK) {
        error = Pq().resultErrorMessage(result.get());
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        return rows;
    }
    for (int i = 0; i < Pq().ntuples(result.get()); ++i)
        rows.push_back(nlohmann::ordered_json::parse(Pq().getvalue(result.get(), i, 0), nullptr, false));
    return rows;
}
