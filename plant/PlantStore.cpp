/*
 * Writes a batch of station records and events to PostgreSQL in one transaction and works out, per
 * topic, the highest seq up to which nothing is missing. Store drives it: an item is matched to
 * the station its topic speaks for, then inserted, or kept in the refused table with its reason,
 * and afterwards the marks of the topics that kept something are moved on. Savepoints confine a
 * refused item to itself, while a lost connection undoes the batch. Topic claims made on the way
 * wait in m_pending and join m_bindings only after the commit, as the marks then go to m_held.
 */
#include "plant/PlantDb.h"

#include "plant/PlantDbDetail.h"
#include "plant/PlantMessage.h"

// Storing what the stations send, and working out what of each station is held without a gap:
// the acknowledgement a station waits for before it counts a record delivered.

using namespace plantdb;

namespace {

// StoreOne fills the 26 placeholders by position, so a column added here needs its value at the
// same place there. A record_id already in the table makes the insert do nothing and still
// succeed, so a record sent twice counts as stored.
const char* const kInsertRecord =
    "INSERT INTO attempts (record_id, seq, station_id, station, topic, started, ended, release, operator, label, slot, port, serial, "
    "product, file, sha256, job, attempt, outcome, exit, seconds, resends, reason, version, clock_synced, record) VALUES ("
    "$1, $2::bigint, $3, $4, $5, $6::timestamptz, $7::timestamptz, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18::integer, $19, "
    "$20::integer, $21::double precision, $22::integer, $23, $24, $25::boolean, $26::jsonb) ON CONFLICT (record_id) DO NOTHING";

const char* const kInsertEvent =
    "INSERT INTO events (event_id, seq, station_id, station, topic, time, kind, who, role, \"from\", detail, release, event) VALUES ("
    "$1, $2::bigint, $3, $4, $5, $6::timestamptz, $7, $8, $9, $10, $11, $12, $13::jsonb) ON CONFLICT (event_id) DO NOTHING";

// The seqs of a station after a point, of what is stored and what was kept as refused; walked in
// pages so that a station with millions of rows costs one index range at a time.
const char* const kHeldRecords =
    "SELECT seq, id FROM (SELECT seq, record_id AS id FROM attempts WHERE station_id = $1 AND seq > $2::bigint "
    "UNION ALL SELECT seq, item_id FROM refused WHERE station_id = $1 AND kind = 'record' AND seq > $2::bigint) s "
    "ORDER BY seq LIMIT 5000";
const char* const kHeldEvents =
    "SELECT seq, id FROM (SELECT seq, event_id AS id FROM events WHERE station_id = $1 AND seq > $2::bigint "
    "UNION ALL SELECT seq, item_id FROM refused WHERE station_id = $1 AND kind = 'event' AND seq > $2::bigint) s "
    "ORDER BY seq LIMIT 5000";
// Must equal the LIMIT of both queries above: Advance takes a page shorter than this as the last
// one.
constexpr int kHeldPage = 5000;

}  // namespace

// Refused blames the item and lets the batch go on; Down blames the server or the connection and
// ends the batch, so that an outage does not get a sound item kept as refused.
PlantDb::Insert PlantDb::StoreOne(const Item& item, std::string& error)
{
    const nlohmann::json& r = item.body;
    // Invalid UTF-8 in a text is replaced here; by default dump would throw on it.
    const std::string body = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::vector<std::optional<std::string>> values;
    if (item.event) {
        values = {Param(r, "event_id"), Param(r, "seq", true), Param(r, "station_id"), Param(r, "station"), item.topic,
                  Param(r, "time"), Param(r, "kind"), Param(r, "who"), Param(r, "role"), Param(r, "from"),
                  Param(r, "detail"), Param(r, "release"), body};
        // An empty text does not cast to timestamptz, so it goes in as NULL. Index 5 is the
        // event's time.
        if (values[5] && values[5]->empty())
            values[5].reset();
    } else {
        values = {Param(r, "record_id"), Param(r, "seq", true), Param(r, "station_id"), Param(r, "station"), item.topic,
                  Param(r, "started"), Param(r, "ended"), Param(r, "release"), Param(r, "operator"), Param(r, "label"),
                  Param(r, "slot"), Param(r, "port"), Param(r, "serial"), Param(r, "product"), Param(r, "file"),
                  Param(r, "sha256"), Param(r, "job"), Param(r, "attempt", true), Param(r, "outcome"), Param(r, "exit", true),
                  Param(r, "seconds", true), Param(r, "resends", true), Param(r, "reason"), Param(r, "version"),
                  Param(r, "clock_synced", true), body};
        // Indexes 5 and 6 are started and ended; they shift if a value is put in ahead of them.
        for (int i : {5, 6})
            if (values[i] && values[i]->empty())
                values[i].reset();
    }
    // The pointers reach into values, which must stay unchanged until execParams returns. A null
    // pointer is sent as SQL NULL.
    std::vector<const char*> params;
    for (const auto& v : values)
        params.push_back(v ? v->c_str() : nullptr);
    Result result(Pq().execParams(m_conn, item.event ? kInsertEvent : kInsertRecord, static_cast<int>(params.size()), nullptr,
                                  params.data(), nullptr, nullptr, 0));
    if (Pq().resultStatus(result.get()) == PGRES_COMMAND_OK)
        return Insert::Done;
    error = result ? Trimmed(Pq().resultErrorMessage(result.get())) : std::string();
    if (error.empty())
        error = "the connection is gone";
    if (!Connected())
        return Insert::Down;
    return SqlStateIsTheServers(Pq().resultErrorField(result.get(), PG_DIAG_SQLSTATE)) ? Insert::Down : Insert::Refused;
}

// Puts the item in the refused table under its own seq, where Advance counts it like a stored one,
// so a refused record does not hold the station's mark back. Store calls this only once
// plant::Attributable has accepted the body: the const operator[] below needs seq to be there.
PlantDb::Insert PlantDb::KeepRefused(const Item& item, const std::string& why, std::string& error)
{
    std::vector<std::string> row;
    const std::string seq = item.body["seq"].dump();
    const std::string id = plant::TextOf(item.body, item.event ? "event_id" : "record_id");
    const std::string body = item.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Ask("INSERT INTO refused (station_id, kind, seq, item_id, reason, body) VALUES ($1, $2, $3::bigint, $4, $5, $6) "
               "ON CONFLICT DO NOTHING",
               {plant::TextOf(item.body, "station_id"), item.event ? "event" : "record", seq, id, why.substr(0, plant::kMaxReason), body},
               row, error);
}

// Looks for the topic's station in the committed bindings, then in those of this batch, then in
// the stations table, and claims the topic if it has no row. Id and name must both match what is
// found. A true fresh tells Store that the claim was made inside the current savepoint, so rolling
// back past it must also drop the m_pending entry.
PlantDb::Insert PlantDb::Bind(const std::string& topic, const nlohmann::json& record, bool& fresh, std::string& why)
{
    fresh = false;
    const std::string id = plant::TextOf(record, "station_id"), name = plant::TextOf(record, "station");
    if (id.empty()) {
        why = "it names no station_id";
        return Insert::Refused;
    }
    auto bound = m_bindings.find(topic);
    if (bound == m_bindings.end()) {
        bound = m_pending.find(topic);
        if (bound == m_pending.end()) {
            std::vector<std::string> row;
            const char* lookup = "SELECT coalesce(station_id, ''), coalesce(station, '') FROM stations WHERE topic = $1";
            if (const Insert asked = Ask(lookup, {topic}, row, why); asked != Insert::Done)
                return asked;
            if (row.size() < 2) {
                // The topic speaks for no station yet: this one takes it, unless its id or name is
                // another topic's.
                const char* claim =
                    "INSERT INTO stations (topic, station_id, station) VALUES ($1, $2, NULLIF($3, '')) ON CONFLICT DO NOTHING RETURNING topic";
                if (const Insert asked = Ask(claim, {topic, id, name}, row, why); asked != Insert::Done)
                    return asked;
                // On a conflict RETURNING gives no row, so an empty row means the claim was not
                // made. The holder is looked up just to name its topic in the reason.
                if (row.empty()) {
                    // An empty name becomes NULL, which equals nothing, so stations without a name
                    // are not taken for one another.
                    const char* holder = "SELECT topic FROM stations WHERE station_id = $1 OR station = NULLIF($2, '') LIMIT 1";
                    if (const Insert asked = Ask(holder, {id, name}, row, why); asked != Insert::Done)
                        return asked;
                    why = "its station is another topic's (" + (row.empty() ? std::string("?") : row[0]) + ")";
                    return Insert::Refused;
                }
                fresh = true;
                row = {id, name};
            }
            bound = m_pending.emplace(topic, std::make_pair(row[0], row[1])).first;
        }
    }
    if (bound->second.first != id) {
        why = "station_id " + id + " is not the one of this topic's station (" + bound->second.first + ")";
        return Insert::Refused;
    }
    if (bound->second.second != name) {
        why = "station \"" + name + "\" is not this topic's station (\"" + bound->second.second + "\")";
        return Insert::Refused;
    }
    return Insert::Done;
}

// Serves the mark from m_held once a committed batch has put it there, and reads the stations row
// otherwise. A topic without a row is no error: held then has just its topic set.
PlantDb::Insert PlantDb::HeldOf(const std::string& topic, Held& held, std::string& error)
{
    if (const auto it = m_held.find(topic); it != m_held.end()) {
        held = it->second;
        return Insert::Done;
    }
    held = Held{};
    held.topic = topic;
    std::vector<std::string> row;
    const char* sql = "SELECT coalesce(station_id, ''), records_held, records_held_id, events_held, events_held_id FROM stations WHERE topic = $1";
    if (const Insert asked = Ask(sql, {topic}, row, error); asked != Insert::Done)
        return asked;
    if (row.size() == 5) {
        held.stationId = row[0];
        held.records = std::strtoll(row[1].c_str(), nullptr, 10);
        held.recordId = row[2];
        held.events = std::strtoll(row[3].c_str(), nullptr, 10);
        held.eventId = row[4];
    }
    return Insert::Done;
}

// Moves each mark on while the next seq follows directly, over stored and refused rows alike. With
// a mark of 7 and rows 8, 9, 9, 11 it goes to 8 and 9, passes over the second 9 and stops at 11
// because 10 is missing. Once 10 has arrived, a later call carries on from 9.
PlantDb::Insert PlantDb::Advance(Held& held, std::string& error)
{
    for (const bool events : {false, true}) {
        std::int64_t& upTo = events ? held.events : held.records;
        std::string& lastId = events ? held.eventId : held.recordId;
        // Each round asks again from the new mark. The rows all lie above the old one, so a full
        // page either moves the mark or shows a gap.
        for (;;) {
            const std::string after = std::to_string(upTo);
            const char* params[2] = {held.stationId.c_str(), after.c_str()};
            Result result(Pq().execParams(m_conn, events ? kHeldEvents : kHeldRecords, 2, nullptr, params, nullptr, nullptr, 0));
            if (Pq().resultStatus(result.get()) != PGRES_TUPLES_OK) {
                error = result ? Trimmed(Pq().resultErrorMessage(result.get())) : std::string("the connection is gone");
                return !Connected() || SqlStateIsTheServers(Pq().resultErrorField(result.get(), PG_DIAG_SQLSTATE)) ? Insert::Down
                                                                                                                    : Insert::Refused;
            }
            const int rows = Pq().ntuples(result.get());
            bool gap = false;
            for (int i = 0; i < rows && !gap; ++i) {
                const std::int64_t seq = std::strtoll(Pq().getvalue(result.get(), i, 0), nullptr, 10);
                if (seq == upTo + 1) {
                    upTo = seq;
                    lastId = Pq().getvalue(result.get(), i, 1);
                } else if (seq > upTo + 1) {
                    gap = true;
                }
            }
            if (gap || rows < kHeldPage)
                break;
        }
    }
    return Insert::Done;
}

// refused runs parallel to items and holds the reason of each item that was not stored. held gets
// one entry per topic that kept at least one item, and stays empty unless the batch commits. Done
// therefore means that the batch is committed, not that its items were all accepted.
PlantDb::Insert PlantDb::Store(const std::vector<Item>& items, std::vector<std::string>& refused, std::vector<Held>& held,
                               std::string& error)
{
    refused.assign(items.size(), std::string());
    held.clear();
    m_pending.clear();
    if (!Connected())
        return Insert::Down;
    if (!Exec("BEGIN", error))
        return Insert::Down;
    std::string ignored;
    // Undoes the whole batch. The rollback's own error goes to ignored, so that the one that
    // caused it stays in error.
    const auto down = [&](const std::string& why) {
        error = why;
        Exec("ROLLBACK", ignored);
        m_pending.clear();
        return Insert::Down;
    };
    std::map<std::string, Held> touched;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        // A savepoint each, so one item the database refuses costs only itself; a second one
        // after the binding, so that a refused item still counts for the station it names.
        if (!Exec("SAVEPOINT bind", error))
            return down(error);
        bool fresh = false;
        std::string why;
        Insert one = Bind(item.topic, item.body, fresh, why);
        if (one == Insert::Down)
            return down(why);
        if (one == Insert::Refused) {
            refused[i] = why;
            Exec("ROLLBACK TO SAVEPOINT bind", ignored);
            if (fresh)
                m_pending.erase(item.topic);  // its claim went with the savepoint
            continue;
        }
        if (!Exec("SAVEPOINT one", error))
            return down(error);
        // An item that arrives with a reason already set skips the insert and goes straight to
        // being kept as refused.
        one = item.refused.empty() ? StoreOne(item, why) : Insert::Refused;
        if (!item.refused.empty())
            why = item.refused;
        if (one == Insert::Down)
            return down(why);
        if (one == Insert::Refused) {
            refused[i] = why.empty() ? "the database refused it" : why;
            // After an error PostgreSQL fails every statement until the transaction goes back to a
            // savepoint, so without this KeepRefused would fail too. The binding was made before
            // this savepoint and survives.
            Exec("ROLLBACK TO SAVEPOINT one", ignored);
            std::string keepWhy;
            const Insert kept = plant::Attributable(item.body, item.event) ? KeepRefused(item, refused[i], keepWhy) : Insert::Refused;
            if (kept == Insert::Down)
                return down(keepWhy);
            if (kept == Insert::Refused) {
                // Neither stored nor kept: going back to the first savepoint undoes a claim as
                // well, so an item that left nothing behind does not take the topic for its
                // station.
                Exec("ROLLBACK TO SAVEPOINT bind", ignored);
                if (fresh)
                    m_pending.erase(item.topic);
                continue;
            }
        }
        Exec("RELEASE SAVEPOINT bind", ignored);
        touched.emplace(item.topic, Held{});
    }
    // Still inside the transaction, so the rows just inserted are seen and the moved marks commit
    // together with them. With records_held at 4, a batch of 5, 6 and 8 gives 6; when 7 comes
    // later, even if only kept as refused, the mark goes to 8.
    for (auto& [topic, h] : touched) {
        if (const Insert asked = HeldOf(topic, h, error); asked != Insert::Done)
            return asked == Insert::Down ? down(error) : down("the station's row is not readable: " + error);
        if (h.stationId.empty())
            if (const auto bound = m_pending.find(topic); bound != m_pending.end())
                h.stationId = bound->second.first;
        const Held before = h;
        if (const Insert moved = Advance(h, error); moved != Insert::Done)
            return down(error);
        std::vector<std::string> row;
        if ((h.records != before.records || h.events != before.events) &&
            Ask("UPDATE stations SET records_held = $2::bigint, records_held_id = $3, events_held = $4::bigint, events_held_id = $5 "
                "WHERE topic = $1",
                {topic, std::to_string(h.records), h.recordId, std::to_string(h.events), h.eventId}, row, error) != Insert::Done)
            return down(error);
    }
    if (!Exec("COMMIT", error)) {
        // Without a confirmed commit the claims may not be in the table, so they are forgotten and
        // the next Bind reads it again.
        m_pending.clear();
        return Insert::Down;
    }
    m_bindings.merge(m_pending);
    m_pending.clear();
    for (auto& [topic, h] : touched) {
        m_held[topic] = h;
        held.push_back(h);
    }
    return Insert::Done;
}
