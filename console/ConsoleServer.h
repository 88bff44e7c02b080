#pragma once
// The station's console over HTTP: the page built into the program, the state as JSON and as
// server-sent events, and the operator's controls. A thread of its own serves every
// connection; the station's loop never waits on a client: it publishes what it has and takes
// the controls queued for it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ConsoleSettings {
    std::string address = "127.0.0.1";
    unsigned short port = 0;  // 0: a free one
    std::string token;        // empty: none asked
    std::string engineerToken;  // the engineer's, who may also change the release; empty: nobody
    std::string engineerName;   // whom the engineer's token names; empty: nobody
    int stalledSeconds = 30;  // for a client to take what it is sent, before it is dropped
    const struct ConsoleAssetTable* assets = nullptr;  // the page served; null: the station's console
    bool controls = true;     // the station's stop and retry; false for a page that only shows
};

struct ConsoleCommand {
    enum class Verb { StopSlot, RetrySlot, RetryFailed, StopAll, SetOperator, ChangeJob, StartAll, NewShift };
    Verb verb = Verb::StopAll;
    std::string slot;
    std::string body;    // SetOperator, ChangeJob: the request's JSON
    std::string role;    // "operator" or "engineer", by the token shown
    std::string who;     // the engineer, as the engineer's token file names them; empty otherwise
    std::string origin;  // the address the request came from
    // 202 taken, 409 not now, 404 no such socket, 403 not this role's, 400/422 refused with the
    // reason. Called once, from any thread.
    std::function<void(int status, const std::string& reason)> answer;
};

// What a read-only interface answers: a status and a body of its type.
struct ConsoleAnswer {
    int status = 200;
    std::string type = "application/json";
    std::string body;
};
// Answers GET path?query on the serving thread; query is the raw text after '?'.
using ConsoleQuery = std::function<ConsoleAnswer(const std::string& query)>;

// The limits every connection is held to.
struct ConsoleLimits {
    static constexpr std::size_t kHeader = 8 * 1024;
    static constexpr std::size_t kBody = 64 * 1024;  // a job and its signature
    static constexpr std::size_t kConnections = 32;
    static constexpr int kIdleSeconds = 15;    // for a request to arrive whole
    static constexpr int kStalledSeconds = 30; // for a client to take what it is sent
    static constexpr int kEventSendBuffer = 16 * 1024;
};

class ConsoleServer {
public:
    ConsoleServer();
    ~ConsoleServer();  // stops serving and closes every connection
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // A read-only interface at path, behind the same guard and token as the rest. Before Start.
    void AddQuery(const std::string& path, ConsoleQuery query);
    // Binds and starts serving; false with the reason (address in use, not an address).
    bool Start(const ConsoleSettings& settings, std::string& error);
    // Where the page is; with the token when one is asked.
    std::string Url() const;

    // The state as JSON text, sent to every open page; and rows of the run's records as CSV.
    void Publish(std::string state);
    void AppendRecords(const std::string& rows);
    // The controls pressed since the last call, for the station's loop to carry out.
    std::vector<ConsoleCommand> TakeCommands();

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};
