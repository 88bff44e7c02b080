#pragma once
// The plant's database (PostgreSQL, through libpq): the attempts of every station, one row a
// record, its record_id the key that drops a record delivered twice.
#include "journal/Journal.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

struct pg_conn;

class PlantDb {
public:
    PlantDb() = default;
    ~PlantDb();
    PlantDb(const PlantDb&) = delete;
    PlantDb& operator=(const PlantDb&) = delete;

    // conninfo as libpq takes it: a postgresql:// URI or key=value pairs; the password from
    // PGPASSFILE or ~/.pgpass. False with libpq's reason (which never holds the password).
    bool Connect(const std::string& conninfo, std::string& error);
    bool Connected() const;
    // The table and its indexes, made when missing.
    bool EnsureTable(std::string& error);

    enum class Insert { Done, Refused, Down };
    // One transaction for all of them, committed before this returns Done. Refused: a record the
    // database will not take (it is dropped, counted by the caller); Down: nothing was stored.
    // topics: the one each record came on, kept beside it.
    Insert Store(const std::vector<nlohmann::json>& records, const std::vector<std::string>& topics, std::vector<bool>& refused,
                 std::string& error);

    // Newest first, at most limit; the same filters as the station's journal, plus the station.
    std::vector<nlohmann::ordered_json> Find(const RecordFilter& filter, const std::string& station, int limit, std::string& error);

private:
    bool Exec(const char* sql, std::string& error);
    Insert StoreOne(const nlohmann::json& record, const std::string& topic, std::string& error);

    pg_conn* m_conn = nullptr;
    std::string m_conninfo;
};

// What a record must hold to be stored: an object with a record_id; false with the reason.
bool RecordIsWhole(const nlohmann::json& record, std::string& why);
