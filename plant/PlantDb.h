#pragma once
// The plant's database (PostgreSQL, through libpq): the attempts of every station, one row a
// record, its record_id the key that drops a record delivered twice; the stations' audit events
// the same way, by event_id.
#include "journal/Journal.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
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
    // The reason says what to do: a password refused, a database or role missing, a server not
    // reached, a connection string that can never work (NeverWorks() then says so).
    bool Connect(const std::string& conninfo, std::string& error);
    bool Connected() const;
    bool NeverWorks() const { return m_neverWorks; }
    // Every later statement on this connection ends with an error after ms milliseconds.
    bool LimitStatements(int ms, std::string& error);
    // The table and its indexes, made when missing.
    bool EnsureTable(std::string& error);

    enum class Insert { Done, Refused, Down };
    // A record or an audit event as it came, with the root it came on.
    struct Item {
        nlohmann::json body;
        std::string topic;
        bool event = false;
        std::string refused;  // why it cannot be stored as it is (found before); empty: store it
    };
    // What the database holds of one station without a gap: every seq up to these, the last one's id.
    struct Held {
        std::string topic, stationId;
        std::int64_t records = 0, events = 0;
        std::string recordId, eventId;
    };
    // One transaction for all of them, committed before this returns Done; Down: nothing was
    // stored. A topic speaks for one station: the first item on it binds its station_id and
    // station name to it, and an item on it naming another, or naming a station bound to another
    // topic, is refused. An item refused on its own topic is kept in the table refused, so that
    // its seq counts as held. refused: why, for each item not stored (dropped and counted by the
    // caller); empty if stored. held: each station the items came from, as it stands committed.
    Insert Store(const std::vector<Item>& items, std::vector<std::string>& refused, std::vector<Held>& held, std::string& error);
    // What the database holds of the station on this topic (stationId empty when none is bound).
    Insert HeldOf(const std::string& topic, Held& held, std::string& error);
    // The collector's MQTT client id for the topic root: made at the first start, kept here.
    std::string ClientId(const std::string& topic, std::string& error);

    // Newest first, at most limit; the same filters as the station's journal, plus the station.
    std::vector<nlohmann::ordered_json> Find(const RecordFilter& filter, const std::string& station, int limit, std::string& error);
    // The stations' audit events, newest first: since and the station alone hold.
    std::vector<nlohmann::ordered_json> FindEvents(const RecordFilter& filter, const std::string& station, int limit, std::string& error);
    // Per station and hour (UTC) since then: {station, hour, passed, scanners} of first attempts.
    std::vector<nlohmann::ordered_json> FirstPassByHour(const std::string& since, const std::string& station, std::string& error);
    // The failures since then by outcome, most first: {outcome, count, example}.
    std::vector<nlohmann::ordered_json> FailurePareto(const std::string& since, const std::string& station, std::string& error);

private:
    bool Exec(const char* sql, std::string& error);
    Insert StoreOne(const Item& item, std::string& error);
    Insert KeepRefused(const Item& item, const std::string& why, std::string& error);
    Insert Bind(const std::string& topic, const nlohmann::json& record, bool& fresh, std::string& why);
    // Moves held on over the seqs the database holds without a gap.
    Insert Advance(Held& held, std::string& error);
    // A statement with bound parameters; row: the first row's values.
    Insert Ask(const char* sql, std::initializer_list<std::string> values, std::vector<std::string>& row, std::string& error);
    // The first column of every row of a question (a JSON text each), asked again once on a new
    // connection when the server went away since the last one.
    std::vector<nlohmann::ordered_json> Rows(const char* sql, const std::vector<std::string>& values, std::string& error);

    pg_conn* m_conn = nullptr;
    bool m_neverWorks = false;
    std::string m_conninfo;
    // topic -> (station_id, station): committed, and claimed in the transaction under way.
    std::map<std::string, std::pair<std::string, std::string>> m_bindings, m_pending;
    // topic -> what is held, as committed.
    std::map<std::string, Held> m_held;
};

// Whether a failed statement's SQLSTATE is the server's trouble (the record waits) rather than
// the record's (it is refused).
bool SqlStateIsTheServers(const char* state);
// A connection string that carries a password: false with the reason (it would show in ps and
// the shell's history; the password belongs in PGPASSFILE or ~/.pgpass).
bool ConninfoKeepsNoPassword(const std::string& conninfo, std::string& why);
// libpq's reason for a connection that failed, as what to do about it. never: no retry can help.
std::string ConnectTrouble(const std::string& libpq, const std::string& host, const std::string& port, const std::string& db,
                           const std::string& user, bool& never);
