#pragma once
// The plant feed: the station's records, state and presence on the plant's MQTT broker. Its own
// thread does all the talking, so a broker that is slow, down or refusing never holds up the
// station. The journal is the outbox: a record counts as delivered when the plant's collector
// says its database holds it (its acknowledgement, retained on ROOT/ack, names the highest seq
// held without a gap); what it does not hold is sent again, oldest first, after a bounded wait,
// an outage or a restart. A broker's own acknowledgement only paces the sending.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct FeedSettings {
    std::string url;       // mqtt://host[:port] or mqtts://host[:port]
    std::string topic;     // the station's root: acme/plant1/line3/station2
    std::string authFile;  // user on the first line, password on the second; empty for none
    std::string caFile;    // mqtts: the CA that signed the broker's certificate
    std::string journal;   // the station's journal, opened here as the outbox
    // What the retained status says besides online/offline: station, release, console.
    nlohmann::ordered_json presence = nlohmann::ordered_json::object();
};

struct FeedStatus {
    bool connected = false;
    std::int64_t waiting = 0;  // records the plant has not stored
    std::string problem;       // why it is not connected, in the operator's words
};

// Checks done before the station starts: false with the reason.
bool CheckTopicRoot(const std::string& root, std::string& error);

class Feed {
public:
    Feed();
    ~Feed();  // as Finish with no grace
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Reads the settings' files and starts the feed's thread; false with the reason (a bad URL,
    // topic or file: a broker that cannot be reached is no reason, it is tried again).
    bool Start(const FeedSettings& settings, std::string& error);
    // The console's state, sent retained at most four times a second; the latest one wins.
    void PublishState(std::string state);
    // After a changeover: the retained status names the new release.
    void SetRelease(const std::string& release);
    FeedStatus Status() const;
    // "plant feed: connected (0 records waiting)", or not and why.
    std::string StatusLine() const;
    // Gives the broker up to grace to take what waits, says offline, stops. What still waits.
    std::int64_t Finish(std::chrono::milliseconds grace);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};
