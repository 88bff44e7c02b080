#pragma once
// kelmo_flash collect: every station's records and audit events from the plant's broker into
// PostgreSQL, and the board of stations for the plant page. A record is committed to the database
// before its acknowledgement leaves for the broker, so a crash between the two costs a duplicate
// (dropped by record_id), never a loss; while the database is away no message is taken and the
// broker keeps them for the collector's persistent session. After each commit every station it
// touched hears, retained on ROOT/ack, the highest seq the database holds of it without a gap:
// only that makes a station count a record delivered, so what the broker dropped (no session yet,
// a session lost) is sent again.
#include "feed/MqttEndpoint.h"
#include "plant/PlantDb.h"
#include "plant/StationBoard.h"

#include <chrono>
#include <functional>
#include <set>
#include <string>

struct CollectSettings {
    std::string url, topic, authFile, caFile;
    std::string conninfo;
    std::string clientId;  // the persistent session's; empty: made at the first start and kept in the database
};

class Collector {
public:
    ~Collector();
    // Checks the settings; false with the reason. Neither the broker nor the database need be
    // there yet.
    bool Start(const CollectSettings& settings, std::string& error);
    // Works until stop() says so. say: a line for the operator; board: the stations as JSON,
    // whenever they change.
    void Run(const std::function<bool()>& stop, const std::function<void(const std::string&)>& say,
             const std::function<void(const std::string&)>& board);

    struct Counts {
        long long received = 0, stored = 0, skipped = 0;
    };
    Counts Totals() const { return m_counts; }
    // Why Run gave up (a connection string that can never work); empty when it was stopped.
    const std::string& Fatal() const { return m_fatal; }

private:
    void Connect();
    void Drop();
    void OnMessage(const std::string& topic, const std::string& payload);
    // A message that cannot be used: counted, said (at a bounded rate), and acknowledged.
    void Skip(const std::string& topic, const std::string& why);
    bool StoreBatch();
    // Tells the station on held.topic what the database holds of it, retained on its ROOT/ack.
    void Acknowledge(const PlantDb::Held& held);
    void Nudge();
    nlohmann::ordered_json CollectorJson() const;

    CollectSettings m_settings;
    MqttEndpoint m_broker;
    PlantDb m_db;
    StationBoard m_board;
    struct mosquitto* m_mosq = nullptr;
    bool m_connected = false;
    bool m_boardChanged = true;
    std::string m_brokerProblem, m_dbProblem, m_brokerSaid;
    std::string m_fatal;
    std::vector<PlantDb::Item> m_batch;
    // Stations heard since we connected, and those of them still to be told what we hold.
    std::set<std::string> m_nudged;
    std::vector<std::string> m_nudges;
    Counts m_counts;
    std::chrono::steady_clock::time_point m_skipWindow{};
    int m_skipSaid = 0;
    long long m_skipUnsaid = 0;
    std::function<void(const std::string&)> m_say;
    std::chrono::steady_clock::time_point m_nextBroker{}, m_nextDb{};
};
