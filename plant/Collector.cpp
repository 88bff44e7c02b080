#include "plant/Collector.h"

#include "feed/Feed.h"
#include "plant/PlantMessage.h"
#include "station/JsonText.h"

#include <mosquitto.h>

#include <cstdio>
#include <poll.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeepAliveSeconds = 30;
// Messages taken in one burst and committed together, before any of their acknowledgements.
constexpr int kBurst = 1000;

std::string Leaf(const std::string& topic, std::string& root)
{
    const std::size_t slash = topic.rfind('/');
    root = slash == std::string::npos ? std::string() : topic.substr(0, slash);
    return slash == std::string::npos ? topic : topic.substr(slash + 1);
}

// A topic or a member's name is anyone's text: no control byte of it reaches the log's terminal.
std::string Printable(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

Collector::~Collector() { Drop(); }

bool Collector::Start(const CollectSettings& settings, std::string& error)
{
    m_settings = settings;
    if (!m_broker.Take(settings.url, settings.authFile, settings.caFile, error) || !CheckTopicRoot(settings.topic, error))
        return false;
    MqttLibrary();
    return true;
}

void Collector::Drop()
{
    // Destroyed without a word: acknowledgements still queued never leave, so the broker gives
    // those messages again on the next connection.
    if (m_mosq)
        mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    m_connected = false;
    m_batch.clear();
    m_nudged.clear();
    m_nudges.clear();
    m_nextBroker = Clock::now() + std::chrono::seconds(1);
    m_boardChanged = true;
}

void Collector::Connect()
{
    m_mosq = mosquitto_new(m_settings.clientId.c_str(), false, this);
    if (!m_mosq)
        return;
    m_broker.Apply(m_mosq);
    // Nothing is written but by our loop: an acknowledgement leaves only after its commit.
    mosquitto_threaded_set(m_mosq, true);
    mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void* self, int rc) {
        auto* c = static_cast<Collector*>(self);
        if (rc != 0) {
            c->m_brokerProblem = RefusedWhy(rc, !c->m_broker.user.empty());
            return;
        }
        c->m_connected = true;
        c->m_boardChanged = true;
        c->m_say("collect: connected to the broker at " + c->m_broker.Where() + ", taking " + c->m_settings.topic + "/#");
        c->m_brokerProblem.clear();
        c->m_brokerSaid.clear();
        const std::string all = c->m_settings.topic + "/#";
        mosquitto_subscribe(m, nullptr, all.c_str(), 1);
    });
    mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* message) {
        static_cast<Collector*>(self)->OnMessage(message->topic,
                                                 std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)));
    });
    const int rc = mosquitto_connect(m_mosq, m_broker.host.c_str(), m_broker.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string why = "cannot reach the broker at " + m_broker.Where() + ": " + mosquitto_strerror(rc);
        if (why != m_brokerProblem)
            m_say("collect: " + why);
        m_brokerProblem = why;
        Drop();
        m_nextBroker = Clock::now() + std::chrono::seconds(2);
    }
}

void Collector::Skip(const std::string& topic, const std::string& why)
{
    ++m_counts.skipped;
    m_boardChanged = true;
    // One flooding publisher must not flood the log too: ten lines a minute, then a count.
    const auto now = Clock::now();
    if (now - m_skipWindow >= std::chrono::minutes(1)) {
        if (m_skipUnsaid > 0)
            m_say("collect: " + std::to_string(m_skipUnsaid) + " more messages skipped in the last minute");
        m_skipWindow = now;
        m_skipSaid = 0;
        m_skipUnsaid = 0;
    }
    if (m_skipSaid++ < 10)
        m_say("collect: skipped a message on " + Printable(topic.substr(0, plant::kMaxTopic)) + ": " + Printable(why));
    else
        ++m_skipUnsaid;
}

void Collector::OnMessage(const std::string& topic, const std::string& payload)
{
    // Called from within libmosquitto's C code: nothing may leave it.
    try {
        if (topic.size() > plant::kMaxTopic)
            return Skip(topic, "the topic is longer than " + std::to_string(plant::kMaxTopic) + " bytes");
        std::string root;
        const std::string leaf = Leaf(topic, root);
        if (leaf != "status" && leaf != "state" && leaf != "record" && leaf != "event")
            return;
        const bool item = leaf == "record" || leaf == "event";
        if (leaf == "record")
            ++m_counts.received;
        nlohmann::json message;
        std::string why;
        if (payload.empty() && !item) {
            // A retained message cleared: the station is gone from the plant.
            leaf == "status" ? m_board.ClearStatus(root) : m_board.ClearState(root);
            m_boardChanged = true;
            return;
        }
        if (!plant::ParseMessage(payload, message, why))
            return Skip(topic, why);
        if (leaf == "status") {
            if (!m_board.Status(root, message, why))
                return Skip(topic, why);
            // A station seen for the first time since we connected hears what we hold of it, so
            // that it sends again at once what never reached us.
            if (m_nudged.size() < StationBoard::kMaxTiles && m_nudged.insert(root).second)
                m_nudges.push_back(root);
        } else if (leaf == "state") {
            if (!m_board.State(root, message, why))
                return Skip(topic, why);
        } else {
            const bool event = leaf == "event";
            if (!plant::CheckItem(message, event, why) && !plant::Attributable(message, event))
                return Skip(topic, why);
            // One that names its station, seq and id is kept as refused, so its seq is not a gap.
            m_batch.push_back({std::move(message), root, event, why});
        }
        m_boardChanged = true;
    } catch (const std::exception& e) {
        Skip(topic, std::string("it could not be read (") + e.what() + ")");
    }
}

bool Collector::StoreBatch()
{
    std::vector<std::string> refused;
    std::vector<PlantDb::Held> held;
    std::string error;
    if (m_db.Store(m_batch, refused, held, error) != PlantDb::Insert::Done) {
        m_dbProblem = error.empty() ? "the connection is gone" : error;
        m_say("collect: the database did not take " + std::to_string(m_batch.size()) + " messages (" + m_dbProblem +
              "); taking no messages until it is back");
        return false;
    }
    for (std::size_t i = 0; i < refused.size(); ++i) {
        if (!refused[i].empty())
            Skip(m_batch[i].topic + (m_batch[i].event ? "/event" : "/record"), refused[i]);
        else if (!m_batch[i].event)
            ++m_counts.stored;
    }
    m_batch.clear();
    for (const PlantDb::Held& h : held)
        Acknowledge(h);
    m_boardChanged = true;
    return true;
}

void Collector::Acknowledge(const PlantDb::Held& held)
{
    // Retained, so a station that connects later still hears it. With no station bound to the
    // topic yet it names none: a station takes that only as a sign that we are here.
    nlohmann::ordered_json ack = {{"records", {{"seq", held.records}}}, {"events", {{"seq", held.events}}}};
    if (!held.stationId.empty()) {
        ack = {{"station_id", held.stationId}, {"records", {{"seq", held.records}}}, {"events", {{"seq", held.events}}}};
        if (held.records > 0)
            ack["records"]["id"] = held.recordId;
        if (held.events > 0)
            ack["events"]["id"] = held.eventId;
    }
    const std::string text = JsonLine(ack), topic = held.topic + "/ack";
    if (m_mosq)
        mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, true);
    m_board.Held(held.topic, held.records);
}

void Collector::Nudge()
{
    for (const std::string& root : m_nudges) {
        PlantDb::Held held;
        std::string error;
        if (m_db.HeldOf(root, held, error) != PlantDb::Insert::Done)
            break;  // the next store says what the trouble is
        Acknowledge(held);
    }
    m_nudges.clear();
}

nlohmann::ordered_json Collector::CollectorJson() const
{
    return {{"received", m_counts.received},
            {"stored", m_counts.stored},
            {"skipped", m_counts.skipped},
            {"broker", m_connected ? "connected" : m_brokerProblem.empty() ? "connecting" : m_brokerProblem},
            {"database", m_db.Connected() ? "connected" : m_dbProblem.empty() ? "connecting" : m_dbProblem}};
}

void Collector::Run(const std::function<bool()>& stop, const std::function<void(const std::string&)>& say,
                    const std::function<void(const std::string&)>& board)
{
    m_say = say;
    auto lastBoard = Clock::now() - std::chrono::seconds(10);
    while (!stop()) {
        const auto now = Clock::now();
        if (!m_db.Connected()) {
            if (m_mosq)
                Drop();  // no message is taken while nothing can be stored
            if (now >= m_nextDb) {
                std::string error;
                if (m_db.Connect(m_settings.conninfo, error) && m_db.EnsureTable(error) &&
                    (!m_settings.clientId.empty() || !(m_settings.clientId = m_db.ClientId(m_settings.topic, error)).empty())) {
                    say("collect: the database is there");
                    m_dbProblem.clear();
                } else {
                    if (m_db.NeverWorks()) {
                        m_fatal = error;
                        break;
                    }
                    if (error != m_dbProblem)
                        say("collect: " + error + "; taking no messages until the database is there");
                    m_dbProblem = error;
                    m_nextDb = now + std::chrono::seconds(2);
                }
                m_boardChanged = true;
            }
        } else if (!m_mosq && now >= m_nextBroker) {
            Connect();
        }
        if (!m_mosq) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            pollfd fd{mosquitto_socket(m_mosq), static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
            int rc = MOSQ_ERR_SUCCESS;
            if (poll(&fd, 1, 100) > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR))) {
                for (int i = 0; i < kBurst && rc == MOSQ_ERR_SUCCESS; ++i) {
                    rc = mosquitto_loop_read(m_mosq, 1);
                    pollfd more{mosquitto_socket(m_mosq), POLLIN, 0};
                    if (poll(&more, 1, 0) <= 0)
                        break;
                }
            }
            // Committed first; only then may their acknowledgements go.
            if (!m_batch.empty() && !StoreBatch()) {
                Drop();
                continue;
            }
            if (!m_nudges.empty())
                Nudge();
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_mosq))
                rc = mosquitto_loop_write(m_mosq, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_loop_misc(m_mosq);
            if (rc != MOSQ_ERR_SUCCESS) {
                // A refusal (a user or password the broker does not take) was said by the
                // connect callback: said once, not at every try.
                const std::string why = !m_brokerProblem.empty() && !m_connected
                                            ? m_brokerProblem
                                            : "lost the broker at " + m_broker.Where() + " (" + mosquitto_strerror(rc) + ")";
                if (why != m_brokerSaid)
                    say("collect: " + why + "; trying again");
                m_brokerSaid = why;
                m_brokerProblem = why;
                Drop();
            }
        }
        if (m_boardChanged && Clock::now() - lastBoard >= std::chrono::milliseconds(250)) {
            m_boardChanged = false;
            lastBoard = Clock::now();
            board(JsonLine(m_board.Json(CollectorJson())));
        }
    }
    if (!m_batch.empty() && m_db.Connected())
        StoreBatch();
    Drop();
}
