#pragma once
// The station's journal: every attempt, durable before anything shows it ended, and the outbox
// of the plant feed. One SQLite file per station; one station process writes it (a lock file
// says so), readers (`records`, the console's pull, the feed) open their own connections.
#include "journal/FileLock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// What `records` asks for; an empty member is no condition. All of it is bound, never pasted.
struct RecordFilter {
    std::string serial, label, release, outcome;
    std::string since;  // UTC, ISO 8601: records started at or after it
    int limit = 0;      // 0: all
};

class Journal {
public:
    enum class Mode {
        Station,  // the one writer: takes the lock, makes the tables, appends
        Outbox,   // the feed: reads what waits and marks what the plant stored
        Reader,   // records and the console: reads only
    };

    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // False with the reason in the operator's words.
    bool Open(const std::string& path, Mode mode, std::string& error);
    bool IsOpen() const { return m_db != nullptr; }
    const std::string& Path() const { return m_path; }
    const std::string& StationId() const { return m_stationId; }
    // A secret of this journal's, never published (empty in one made before it existed).
    const std::string& ClientKey() const { return m_clientKey; }

    // Gives the record its record_id, seq and station_id and makes it durable. False with the
    // reason; the record keeps its record_id either way.
    bool Append(nlohmann::ordered_json& record, std::string& error);
    // How long a write waits for another connection's lock before it fails (5 s at open).
    void Patience(int ms);

    // An audit event (who did what to the station), kept and sent like a record: it gains
    // event_id and seq (the events' own). False with the reason.
    bool AppendEvent(nlohmann::ordered_json& event, std::string& error);

    // Newest first.
    std::vector<nlohmann::ordered_json> Find(const RecordFilter& filter, std::string& error);
    std::vector<nlohmann::ordered_json> FindEvents(const RecordFilter& filter, std::string& error);
    // In seq order, after seq, at most limit.
    std::vector<nlohmann::ordered_json> After(std::int64_t seq, int limit, std::string& error);
    // Not yet stored by the plant, oldest first: records, or with events set, events.
    std::vector<std::pair<std::int64_t, std::string>> Waiting(std::int64_t afterSeq, int limit, bool events = false);
    // The plant's database holds every record (or event) up to seq, the one at seq having this
    // id; false with the reason when this journal's row at seq is not that one.
    bool MarkStoredUpTo(std::int64_t seq, const std::string& id, bool events, std::string& error);
    std::int64_t WaitingCount(bool events = false);

private:
    bool Exec(const char* sql, std::string& error);
    // The row under its table's next seq, with these of its members in their own columns and
    // all of it in body, in a transaction of its own; seq is null again when it was not stored.
    bool Insert(const char* table, const std::vector<const char*>& columns, nlohmann::ordered_json& row, std::string& error);
    std::vector<nlohmann::ordered_json> Rows(const std::string& sql, const std::vector<std::string>& texts,
                                             const std::vector<std::int64_t>& numbers, std::string& error);

    sqlite3* m_db = nullptr;
    std::string m_path;
    std::string m_stationId, m_clientKey;
    FileLock m_lock;
};

// Where a station named name keeps its journal when --journal names none: the user's state
// folder ($XDG_STATE_HOME/kelmo_isp, %LOCALAPPDATA%\kelmo_isp). Empty with the reason when there
// is no such folder to be had.
std::string DefaultJournalFolder(std::string& error);
std::string DefaultJournalPath(const std::string& stationName, std::string& error);

// A random (version 4) UUID, as text.
std::string NewUuid();
