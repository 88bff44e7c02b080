#include "plant/PlantDb.h"

#include "plant/PlantDbDetail.h"

// What the plant page and `records --db` ask: every value a bound parameter, never pasted.

using namespace plantdb;

std::vector<nlohmann::ordered_json> PlantDb::Rows(const char* sql, const std::vector<std::string>& values, std::string& error)
{
    std::vector<nlohmann::ordered_json> rows;
    if (!Connected() && !Connect(m_conninfo, error))
        return rows;
    std::vector<const char*> params;
    for (const std::string& v : values)
        params.push_back(v.c_str());
    const int n = static_cast<int>(params.size());
    Result result(Pq().execParams(m_conn, sql, n, nullptr, params.data(), nullptr, nullptr, 0));
    if (Pq().resultStatus(result.get()) != PGRES_TUPLES_OK && Pq().status(m_conn) == CONNECTION_BAD) {
        // The server went away since the last question (a restart): once more on a new connection.
        Pq().reset(m_conn);
        result.reset(Pq().execParams(m_conn, sql, n, nullptr, params.data(), nullptr, nullptr, 0));
    }
    if (Pq().resultStatus(result.get()) != PGRES_TUPLES_OK) {
        // No result at all (the connection gone, no memory) has an empty message: still a failure.
        error = result ? Trimmed(Pq().resultErrorMessage(result.get())) : std::string();
        if (error.empty())
            error = Trimmed(Pq().errorMessage(m_conn));
        if (error.empty())
            error = "the connection is gone";
        return rows;
    }
    for (int i = 0; i < Pq().ntuples(result.get()); ++i)
        rows.push_back(nlohmann::ordered_json::parse(Pq().getvalue(result.get(), i, 0), nullptr, false));
    return rows;
}

std::vector<nlohmann::ordered_json> PlantDb::Find(const RecordFilter& filter, const std::string& station, int limit, std::string& error)
{
    // Every condition is a bound parameter; an empty one holds for every row.
    const char* sql =
        "SELECT record::text FROM attempts WHERE ($1 = '' OR serial = $1) AND ($2 = '' OR label = $2) AND ($3 = '' OR release = $3) "
        "AND ($4 = '' OR outcome = $4) AND ($5 = '' OR station = $5) AND ($6 = '' OR started >= $6::timestamptz) "
        "ORDER BY ended DESC NULLS LAST, seq DESC LIMIT $7::integer";
    return Rows(sql, {filter.serial, filter.label, filter.release, filter.outcome, station, filter.since,
                      std::to_string(limit > 0 ? limit : 1000000)},
                error);
}

std::vector<nlohmann::ordered_json> PlantDb::FindEvents(const RecordFilter& filter, const std::string& station, int limit, std::string& error)
{
    const char* sql = "SELECT event::text FROM events WHERE ($1 = '' OR station = $1) AND ($2 = '' OR time >= $2::timestamptz) "
                      "ORDER BY time DESC NULLS LAST, seq DESC LIMIT $3::integer";
    return Rows(sql, {station, filter.since, std::to_string(limit > 0 ? limit : 1000000)}, error);
}

std::vector<nlohmann::ordered_json> PlantDb::FirstPassByHour(const std::string& since, const std::string& station, std::string& error)
{
    // A scanner's first attempt is the one with attempt 1: each scanner has exactly one, so the
    // share of first attempts that passed, by the hour they ended, is the first-pass yield.
    const char* sql =
        "SELECT json_build_object('station', station, 'hour', to_char(date_trunc('hour', ended), 'YYYY-MM-DD\"T\"HH24:00:00\"Z\"'), "
        "'passed', count(*) FILTER (WHERE outcome = 'success'), 'scanners', count(*))::text FROM attempts "
        "WHERE attempt = 1 AND ended >= $1::timestamptz AND ($2 = '' OR station = $2) "
        "GROUP BY station, date_trunc('hour', ended) ORDER BY date_trunc('hour', ended), station LIMIT 10000";
    return Rows(sql, {since, station}, error);
}

std::vector<nlohmann::ordered_json> PlantDb::FailurePareto(const std::string& since, const std::string& station, std::string& error)
{
    const char* sql =
        "SELECT json_build_object('outcome', outcome, 'count', count(*), 'example', min(reason))::text FROM attempts "
        "WHERE outcome <> 'success' AND ended >= $1::timestamptz AND ($2 = '' OR station = $2) "
        "GROUP BY outcome ORDER BY count(*) DESC, outcome LIMIT 30";
    return Rows(sql, {since, station}, error);
}
