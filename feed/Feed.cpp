#include "feed/Feed.h"
#include "station/UtcTime.h"

#include "feed/MqttEndpoint.h"
#include "journal/Journal.h"
#include "station/JsonText.h"

#include <mosquitto.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <cstring>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Records sent and not yet acknowledged: enough to keep a distant broker busy, few enough that
// a reconnect sends little twice.
constexpr std::size_t kWindow = 64;
constexpr auto kStateEvery = std::chrono::milliseconds(250);
constexpr auto kLookEvery = std::chrono::milliseconds(200);
constexpr auto kFirstBackoff = std::chrono::milliseconds(500);
constexpr auto kLongestBackoff = std::chrono::seconds(30);
// A station that vanishes without a word is announced offline by the broker within 1.5 times this.
constexpr int kKeepAliveSeconds = 10;
// Sent and not stored by the plant: sent again after this, then after twice as long, up to a
// minute; sooner when the collector answers without them (it lost them, or there is a gap).
constexpr auto kFirstResend = std::chrono::seconds(10);
constexpr auto kLongestResend = std::chrono::seconds(60);
constexpr auto kAnsweredWithout = std::chrono::seconds(3);
// How long the plant may leave what was sent unconfirmed before the operator hears of it.
constexpr auto kSayUnconfirmed = std::chrono::seconds(30);
constexpr std::size_t kMaxAckBytes = 2048;

// The collector's word on what the plant's database holds of one kind.
struct Stored {
    std::int64_t seq = -1;  // -1: not said
    std::string id;
};

// An acknowledgement as the collector publishes it; anything else from the broker is refused.
// An empty station_id is a collector that knows nothing of this station yet.
bool ReadAck(const std::string& payload, std::string& stationId, Stored& records, Stored& events)
{
    if (payload.size() > kMaxAckBytes || std::count_if(payload.begin(), payload.end(), [](char c) { return c == '{' || c == '['; }) > 4)
        return false;
    const auto ack = nlohmann::json::parse(payload, nullptr, false);
    if (!ack.is_object())
        return false;
    stationId.clear();
    if (const auto id = ack.find("station_id"); id != ack.end()) {
        if (!id->is_string())
            return false;
        stationId = id->get<std::string>();
    }
    for (auto [key, out] : {std::pair{"records", &records}, std::pair{"events", &events}}) {
        const auto part = ack.find(key);
        if (part == ack.end())
            continue;
        if (!part->is_object() || !part->contains("seq") || !(*part)["seq"].is_number_integer() || (*part)["seq"].get<std::int64_t>() < 0)
            return false;
        out->seq = (*part)["seq"].get<std::int64_t>();
        if (out->seq > 0 && (!part->contains("id") || !(*part)["id"].is_string()))
            return false;
        out->id = out->seq > 0 ? (*part)["id"].get<std::string>() : std::string();
    }
    return true;
}


}  // namespace

bool CheckTopicRoot(const std::string& root, std::string& error)
{
    error.clear();
    if (root.empty())
        error = "the topic root is empty";
    else if (root.find_first_of("+#") != std::string::npos)
        error = "the topic root '" + root + "' holds a wildcard (+ or #): a station publishes under one root of its own";
    else if (root.front() == '/' || root.back() == '/' || root.find("//") != std::string::npos)
        error = "the topic root '" + root + "' has an empty level";
    else if (root.front() == '$')
        error = "the topic root '" + root + "' begins with '$', which brokers keep for themselves";
    else if (root.size() > 1000 || mosquitto_validate_utf8(root.c_str(), static_cast<int>(root.size())) != MOSQ_ERR_SUCCESS)
        error = "the topic root is not a valid MQTT topic (UTF-8, no NUL, under 1000 bytes)";
    return error.empty();
}

namespace {

std::string ComputerName()
{
#ifdef _WIN32
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
#else
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
#endif
}

// Stable for the station, so the broker takes a restarted station for the same one; made from
// the journal's secret, which nobody else sees, and this computer's name, so that two PCs copied
// from one disk do not knock each other off the broker.
std::string StationClientId(const std::string& key)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : ComputerName())
        hash = (hash ^ c) * 1099511628211ull;
    char text[64];
    std::snprintf(text, sizeof text, "kelmo-%.16s-%016llx", key.c_str(), static_cast<unsigned long long>(hash));
    return text;
}

// A connection the broker drops this soon after it was made, again and again, is most likely
// taken over by another client with the same id.
constexpr auto kShortLived = std::chrono::seconds(20);
constexpr auto kTakeoverWindow = std::chrono::minutes(2);
constexpr std::size_t kTakeoversToSay = 3;

}  // namespace

struct Feed::Impl {
    FeedSettings settings;
    MqttEndpoint broker;
    std::string clientId;
    Journal outbox;
    std::thread thread;

    // Shared with the station's thread.
    mutable std::mutex mutex;
    std::condition_variable wake;
    FeedStatus status;
    std::string state, stateSent;
    bool stateNew = false;
    bool stop = false;
    bool finishing = false;
    bool presenceNew = false;
    Clock::time_point finishBy{};

    // The feed's thread alone.
    mosquitto* mosq = nullptr;
    bool connected = false;
    std::string problem, lastLog;
    std::map<int, bool> inflight;  // message id -> an event?
    std::vector<int> acked;
    // Per kind (records, events): what this connection has sent, and what the plant stored.
    struct Kind {
        std::int64_t queuedUpTo = 0;
        std::int64_t storedUpTo = 0;
        Clock::time_point lastProgress{};
        Clock::time_point unconfirmedSince{};  // since when what was sent has waited for the plant
        Clock::duration resendWait = kFirstResend;
    };
    Kind kinds[2];
    std::vector<std::pair<Stored, Stored>> acks;  // received, applied by Deliver
    bool answeredWithout = false;
    std::string ackProblem;
    std::int64_t waiting = 0;
    Clock::duration backoff = kFirstBackoff;
    Clock::time_point nextTry{}, lastLook{}, lastState{};
    int goodbyeMid = -1;
    bool goodbyeAcked = false;
    Clock::time_point connectedAt{};
    std::deque<Clock::time_point> shortDrops;
    std::string onlineSince;  // when this connection was made: a changeover says online again, not since when

    std::string Topic(const char* leaf) const { return settings.topic + "/" + leaf; }
    std::string Presence(const char* word)
    {
        nlohmann::ordered_json p;
        {
            std::lock_guard lock(mutex);
            p = settings.presence;
        }
        p["status"] = word;
        if (std::strcmp(word, "online") == 0)
            p["since"] = onlineSince.empty() ? UtcNow() : onlineSince;
        return JsonLine(p);
    }

    std::string TakeoverWords() const
    {
        // The id itself stays unsaid: the state carrying this line goes to the broker and the page.
        return "taken over by another client with this station's client id, " + std::to_string(shortDrops.size()) +
               " times in two minutes right after connecting (two PCs copied from one disk?)";
    }
    void Run();
    bool Connect();
    void Drop(const std::string& why);
    void Deliver(bool look);
    void OnAck(const std::string& payload);
    void ApplyAcks();
    void ResendIfDue();
    void SendState();
    void Goodbye();
    void Report();
};

void Feed::Impl::Drop(const std::string& why)
{
    if (mosq)
        mosquitto_destroy(mosq);
    mosq = nullptr;
    connected = false;
    inflight.clear();
    acked.clear();
    acks.clear();
    for (Kind& k : kinds)
        k.queuedUpTo = k.storedUpTo;
    connectedAt = {};
    if (!why.empty())
        problem = why;
    nextTry = Clock::now() + backoff;
    backoff = std::min<Clock::duration>(backoff * 2, kLongestBackoff);
}

bool Feed::Impl::Connect()
{
    // A fresh client each time: nothing queued for a connection that is gone goes out twice.
    mosq = mosquitto_new(clientId.c_str(), true, this);
    if (!mosq) {
        Drop("out of memory");
        return false;
    }
    broker.Apply(mosq);
    mosquitto_max_inflight_messages_set(mosq, kWindow);
    const std::string will = Presence("offline");
    mosquitto_will_set(mosq, Topic("status").c_str(), static_cast<int>(will.size()), will.data(), 1, true);
    mosquitto_connect_callback_set(mosq, [](mosquitto*, void* self, int rc) {
        auto* impl = static_cast<Impl*>(self);
        if (rc != 0) {
            impl->problem = RefusedWhy(rc, !impl->broker.user.empty());
            return;
        }
        impl->connected = true;
        impl->connectedAt = Clock::now();
        impl->onlineSince = UtcNow();
        impl->problem.clear();
        impl->backoff = kFirstBackoff;
        // Whatever the plant has not stored goes again on a new connection.
        for (Kind& k : impl->kinds) {
            k.queuedUpTo = k.storedUpTo;
            k.lastProgress = Clock::now();
        }
        const std::string online = impl->Presence("online");
        mosquitto_publish(impl->mosq, nullptr, impl->Topic("status").c_str(), static_cast<int>(online.size()), online.data(), 1, true);
        mosquitto_subscribe(impl->mosq, nullptr, impl->Topic("ack").c_str(), 1);
        impl->lastState = {};
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
        static_cast<Impl*>(self)->OnAck(std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(std::max(0, m->payloadlen))));
    });
    mosquitto_disconnect_callback_set(mosq, [](mosquitto*, void* self, int) { static_cast<Impl*>(self)->connected = false; });
    mosquitto_publish_callback_set(mosq, [](mosquitto*, void* self, int mid) {
        auto* impl = static_cast<Impl*>(self);
        if (mid == impl->goodbyeMid)
            impl->goodbyeAcked = true;
        else
            impl->acked.push_back(mid);
    });
    mosquitto_log_callback_set(mosq, [](mosquitto*, void* self, int level, const char* text) {
        if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
            static_cast<Impl*>(self)->lastLog = text;
    });
    lastLog.clear();
    const int rc = mosquitto_connect_async(mosq, broker.host.c_str(), broker.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        Drop("cannot reach the broker at " + broker.Where() + ": " +
             (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
        return false;
    }
    return true;
}

void Feed::Impl::OnAck(const std::string& payload)
{
    // Called inside libmosquitto's loop: nothing may leave it.
    try {
        std::string stationId;
        Stored records, events;
        if (payload.empty())
            return;  // cleared: the plant forgot this station, which changes nothing here
        if (!ReadAck(payload, stationId, records, events)) {
            ackProblem = "an acknowledgement on " + Topic("ack") + " is not the collector's: ignored";
            return;
        }
        if (stationId.empty()) {
            answeredWithout = true;  // a collector that has nothing of ours yet
            return;
        }
        if (stationId != outbox.StationId()) {
            ackProblem = "the acknowledgements on " + Topic("ack") + " are another station's (" + stationId.substr(0, 64) +
                         "): does another station publish under this topic?";
            return;
        }
        acks.emplace_back(std::move(records), std::move(events));
    } catch (const std::exception&) {
    }
}

void Feed::Impl::ApplyAcks()
{
    for (auto& [records, events] : acks) {
        bool behind = false;
        for (int e = 0; e < 2; ++e) {
            const Stored& said = e ? events : records;
            Kind& k = kinds[e];
            if (said.seq < 0)
                continue;
            if (said.seq <= k.storedUpTo) {
                behind = behind || k.queuedUpTo > k.storedUpTo;
                continue;
            }
            std::string why;
            if (!outbox.MarkStoredUpTo(said.seq, said.id, e == 1, why)) {
                ackProblem = why;
                continue;
            }
            ackProblem.clear();
            k.storedUpTo = said.seq;
            k.queuedUpTo = std::max(k.queuedUpTo, k.storedUpTo);
            k.lastProgress = k.unconfirmedSince = Clock::now();
            k.resendWait = kFirstResend;
        }
        answeredWithout = answeredWithout || behind;
    }
    acks.clear();
}

void Feed::Impl::ResendIfDue()
{
    const auto now = Clock::now();
    for (int e = 0; e < 2; ++e) {
        Kind& k = kinds[e];
        if (k.queuedUpTo <= k.storedUpTo)
            continue;
        const auto since = now - k.lastProgress;
        if (since >= k.resendWait || (answeredWithout && since >= kAnsweredWithout)) {
            // Sent again from the first the plant lacks; what it has already it drops by id.
            k.queuedUpTo = k.storedUpTo;
            k.lastProgress = now;
            k.resendWait = std::min<Clock::duration>(k.resendWait * 2, kLongestResend);
        }
    }
    answeredWithout = false;
}

void Feed::Impl::Deliver(bool look)
{
    for (const int mid : acked)
        inflight.erase(mid);
    acked.clear();
    if (!acks.empty()) {
        ApplyAcks();
        look = true;
    }
    if (!look)
        return;
    ResendIfDue();
    for (const bool events : {false, true}) {
        if (inflight.size() >= kWindow)
            return;
        const std::string topic = Topic(events ? "event" : "record");
        Kind& k = kinds[events ? 1 : 0];
        for (const auto& [seq, body] : outbox.Waiting(k.queuedUpTo, static_cast<int>(kWindow - inflight.size()), events)) {
            int mid = 0;
            if (mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(body.size()), body.data(), 1, false) != MOSQ_ERR_SUCCESS)
                break;
            if (k.queuedUpTo <= k.storedUpTo)
                k.lastProgress = k.unconfirmedSince = Clock::now();  // the wait for the plant starts with the first sent
            inflight[mid] = events;
            k.queuedUpTo = seq;
        }
    }
}

void Feed::Impl::SendState()
{
    std::string text;
    bool presence = false;
    {
        std::lock_guard lock(mutex);
        presence = presenceNew;
        presenceNew = false;
    }
    if (presence) {
        const std::string online = Presence("online");
        mosquitto_publish(mosq, nullptr, Topic("status").c_str(), static_cast<int>(online.size()), online.data(), 1, true);
    }
    {
        std::lock_guard lock(mutex);
        if (!stateNew)
            return;
        stateNew = false;
        // Retained: a state the broker holds already is not sent again.
        if (state == stateSent)
            return;
        text = stateSent = state;
    }
    lastState = Clock::now();
    mosquitto_publish(mosq, nullptr, Topic("state").c_str(), static_cast<int>(text.size()), text.data(), 0, true);
}

void Feed::Impl::Goodbye()
{
    if (!mosq || !connected)
        return;
    SendState();
    const std::string offline = Presence("offline");
    mosquitto_publish(mosq, &goodbyeMid, Topic("status").c_str(), static_cast<int>(offline.size()), offline.data(), 1, true);
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (!goodbyeAcked && connected && Clock::now() < until && mosquitto_loop(mosq, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
    mosquitto_disconnect(mosq);
    mosquitto_loop(mosq, 50, 1);
}

void Feed::Impl::Report()
{
    std::lock_guard lock(mutex);
    status.connected = connected;
    status.waiting = waiting;
    // A takeover is said while it goes on, connected or not.
    const bool takenOver = shortDrops.size() >= kTakeoversToSay && Clock::now() - shortDrops.back() < kTakeoverWindow;
    std::string unconfirmed = ackProblem;
    for (const Kind& k : kinds)
        if (unconfirmed.empty() && k.queuedUpTo > k.storedUpTo && Clock::now() - k.unconfirmedSince >= kSayUnconfirmed)
            unconfirmed = "the plant has not confirmed storing what was sent (is its collector running?)";
    status.problem = connected ? (takenOver ? TakeoverWords() : unconfirmed)
                     : problem.empty() ? "connecting to " + broker.Where()
                                       : problem;
}

void Feed::Impl::Run()
{
    waiting = outbox.WaitingCount();
    for (;;) {
        bool finish = false;
        {
            std::unique_lock lock(mutex);
            if (stop)
                break;
            // At the end the journal itself says what waits: the last record may be newer
            // than the last count.
            if (finishing)
                waiting = outbox.WaitingCount();
            finish = finishing && (waiting == 0 || Clock::now() >= finishBy);
            if (!mosq && Clock::now() < nextTry && !finish) {
                // Between tries the count of what waits still moves: the station goes on.
                wake.wait_until(lock, std::min({nextTry, Clock::now() + kLookEvery, finishing ? finishBy : nextTry}));
                lock.unlock();
                waiting = outbox.WaitingCount();
                Report();
                continue;
            }
        }
        if (finish) {
            Goodbye();
            break;
        }
        if (!mosq && !Connect()) {
            Report();
            continue;
        }
        const int rc = mosquitto_loop(mosq, 50, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::string why = problem;
            if (why.empty() || connected) {
                why = rc == MOSQ_ERR_TLS ? "the TLS handshake with the broker failed" + (lastLog.empty() ? std::string() : ": " + lastLog)
                      : rc == MOSQ_ERR_ERRNO ? "lost the broker at " + broker.Where() + ": " + std::strerror(errno)
                                             : "lost the broker at " + broker.Where() + ": " + mosquitto_strerror(rc);
            }
            // The disconnect callback may have said so already: when it connected is what tells.
            if (connectedAt != Clock::time_point{} && Clock::now() - connectedAt < kShortLived) {
                shortDrops.push_back(Clock::now());
                while (!shortDrops.empty() && Clock::now() - shortDrops.front() > kTakeoverWindow)
                    shortDrops.pop_front();
                if (shortDrops.size() >= kTakeoversToSay)
                    why = TakeoverWords();
            }
            Drop(why);
        } else if (connected) {
            const bool look = Clock::now() - lastLook >= kLookEvery;
            if (look)
                lastLook = Clock::now();
            Deliver(look);
            if (Clock::now() - lastState >= kStateEvery)
                SendState();
        }
        if (Clock::now() - lastLook < std::chrono::milliseconds(60) || !connected)
            waiting = outbox.WaitingCount();
        Report();
    }
    if (mosq)
        mosquitto_destroy(mosq);
    mosq = nullptr;
    connected = false;
    waiting = outbox.WaitingCount();
    Report();
}

Feed::Feed() : m_impl(std::make_shared<Impl>()) {}

Feed::~Feed() { Finish(std::chrono::milliseconds(0)); }

bool Feed::Start(const FeedSettings& settings, std::string& error)
{
    MqttLibrary();
    Impl& impl = *m_impl;
    impl.settings = settings;
    if (!impl.broker.Take(settings.url, settings.authFile, settings.caFile, error) || !CheckTopicRoot(settings.topic, error))
        return false;
    if (!impl.outbox.Open(settings.journal, Journal::Mode::Outbox, error))
        return false;
    impl.clientId = StationClientId(impl.outbox.ClientKey().empty() ? impl.outbox.StationId() : impl.outbox.ClientKey());
    impl.waiting = impl.outbox.WaitingCount();
    impl.Report();
    impl.thread = std::thread([&impl] { impl.Run(); });
    return true;
}

void Feed::PublishState(std::string state)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->state = std::move(state);
    m_impl->stateNew = true;
}

void Feed::SetRelease(const std::string& release)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->settings.presence["release"] = release;
    m_impl->presenceNew = true;
}

FeedStatus Feed::Status() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->status;
}

std::string Feed::StatusLine() const
{
    const FeedStatus s = Status();
    const std::string count = std::to_string(s.waiting) + (s.waiting == 1 ? " record" : " records") + " waiting";
    return s.connected ? "plant feed: connected (" + count + ")" + (s.problem.empty() ? std::string() : "; " + s.problem)
                       : "plant feed: not connected (" + count + "): " + s.problem;
}

std::int64_t Feed::Finish(std::chrono::milliseconds grace)
{
    Impl& impl = *m_impl;
    if (!impl.thread.joinable())
        return impl.status.waiting;
    {
        std::lock_guard lock(impl.mutex);
        impl.finishing = true;
        impl.finishBy = Clock::now() + grace;
    }
    impl.wake.notify_all();
    impl.thread.join();
    return Status().waiting;
}
