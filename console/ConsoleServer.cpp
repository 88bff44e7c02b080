/*
 * Serves the console over HTTP from one thread, which runs the io_context and owns the list of
 * sessions. Accept passes each socket to Admit, whose Session goes round from Read through OnRead,
 * Handle and Send back to Read, or becomes an event stream fed by Flush. The station's side meets
 * it under a mutex: Publish and AppendRecords put data in, TakeCommands takes commands out, and
 * their answers are posted back to the serving thread. Queries run on threads of their own.
 * AddQuery must come before Start, because the map is then read without a lock.
 */
#include "console/ConsoleServer.h"

#include <nlohmann/json.hpp>

#include "console/ConsoleAssets.h"
#include "console/ConsoleGuard.h"

#include <utility>  // before Asio: 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#endif

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;

// Comments on an event stream, so that a page learns of a dead connection and proxies keep it.
constexpr auto kHeartbeat = std::chrono::seconds(15);

// Only the page's own script, style and interface: nothing inline, nothing from elsewhere.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

class Session;

// No child of the station may hold the console's sockets: Asio opens them inheritable here.
template <class Socket>
void KeepFromChildren(Socket& socket)
{
#ifdef _WIN32
    const SOCKET handle = socket.native_handle();
    SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
#else
    // The flag is added to those already set, and closes the descriptor when a child calls exec.
    const int fd = socket.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
#endif
}

// Boost 1.74's Beast has a string_view of its own.
std::string_view Sv(beast::string_view text) { return {text.data(), text.size()}; }
// Both conversions are views, not copies: the text must outlive the result.
beast::string_view Bv(std::string_view text) { return {text.data(), text.size()}; }

}  // namespace

// Held by shared_ptr so that answers under way can keep a weak_ptr to it. One that comes after the
// server is gone finds lock() empty and is dropped instead of being posted.
struct ConsoleServer::Impl : std::enable_shared_from_this<ConsoleServer::Impl> {
    // The hint 1 tells Asio that a single thread runs this context. It stands first because the
    // acceptor and timer below are built on it and must be destroyed before it.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer acceptPause{io};
    std::thread thread;
    ConsoleGuard guard;
    int stalledSeconds = ConsoleLimits::kStalledSeconds;
    // Weak, because a session is owned by the handlers of its pending operations. Entries that
    // have expired stay until Admit sweeps them.
    std::list<std::weak_ptr<Session>> sessions;  // the serving thread's alone
    std::map<std::string, ConsoleQuery> queries;  // set before serving, then only read
    // Queries may wait on a database: they run on threads of their own, never on the serving
    // thread, so one slow question holds up no page, event stream or control.
    static constexpr std::size_t kAskers = 2, kMaxWaitingAsks = 32;
    std::vector<std::thread> askers;
    std::mutex askMutex;
    std::condition_variable askWake;
    std::deque<std::function<void()>> asks;
    bool askStop = false;
    // Gives false when 32 asks are waiting. Those being run have left the queue and do not count,
    // so up to 34 can be in hand with two askers.
    bool Queue(std::function<void()> ask)
    {
        {
            std::lock_guard lock(askMutex);
            if (asks.size() >= kMaxWaitingAsks)
                return false;
            asks.push_back(std::move(ask));
        }
        // Woken after the lock is released, so the asker does not run straight into a held mutex.
        askWake.notify_one();
        return true;
    }
    void Answerer()
    {
        for (;;) {
            std::function<void()> ask;
            {
                std::unique_lock lock(askMutex);
                askWake.wait(lock, [this] { return askStop || !asks.empty(); });
                // Looked at before the queue: asks still waiting at shutdown are dropped, not run.
                if (askStop)
                    return;
                ask = std::move(asks.front());
                asks.pop_front();
            }
            // Run outside the lock, or a slow question would block Queue, and with it the serving
            // thread.
            ask();
        }
    }
    const ConsoleAssetTable* assets = &kConsoleAssets;
    bool controls = true;

    // What the station's thread hands over.
    std::mutex mutex;
    // The string is never changed once shared. Publish puts a new one in its place, and a reader
    // that took the old pointer keeps the old text until it lets go.
    std::shared_ptr<const std::string> state = std::make_shared<const std::string>("{}");
    // Starts at 1 while a session's m_sent starts at 0, so a new event stream gets a state at
    // once, even the initial "{}".
    std::uint64_t version = 1;
    std::string records;  // grows by a row an attempt: kept once, copied only for a request
    std::deque<ConsoleCommand> commands;

    void Accept();
    void Admit(tcp::socket socket);
    void Notify();
    // Both are read under one lock, so the version belongs to the text it comes with.
    std::pair<std::shared_ptr<const std::string>, std::uint64_t> Latest()
    {
        std::lock_guard lock(mutex);
        return {state, version};
    }
};

namespace {

std::shared_ptr<Response> MakeResponse(http::status status, unsigned version, std::string_view type, std::string body)
{
    auto res = std::make_shared<Response>(status, version);
    if (!type.empty())
        res->set(http::field::content_type, Bv(type));
    res->set(http::field::cache_control, "no-store");
    res->set("Content-Security-Policy", kPolicy);
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    res->set("X-Frame-Options", "DENY");
    res->body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    res->prepare_payload();
    return res;
}

const char* const kTokenNeeded =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>A token is needed</title></head>"
    "<body style=\"font-family:sans-serif;max-width:40em;margin:3em auto\"><h1>A token is needed</h1>"
    "<p>This page opens with its token. Use the whole address the program printed when it started "
    "(<code>http://HOST:PORT/?token=...</code>), or ask whoever runs it for the token in the file its "
    "<code>--token-file</code> (or, for an engineer, <code>--engineer-token-file</code>) names.</p>"
    "<p>Scripts send it as <code>Authorization: Bearer TOKEN</code>.</p></body></html>\n";

std::shared_ptr<Response> Plain(http::status status, unsigned version, std::string text)
{
    return MakeResponse(status, version, "text/plain; charset=utf-8", std::move(text));
}

// One connection. The handlers of its pending operations hold it by shared_ptr, so it lives until
// the last of them has run. Its members are used on the serving thread, which is why they have no
// lock; answers from other threads arrive through net::post.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Admit reads this to choose what to cut: Waiting first, then Events, never Busy. Closed is
    // final, and handlers that arrive late check for it.
    enum class Mode { Waiting, Busy, Events, Closed };

    Session(tcp::socket socket, ConsoleServer::Impl& server)
        : m_stream(std::move(socket)), m_server(server), m_heartbeat(m_stream.get_executor())
    {
    }

    Mode State() const { return m_mode; }
    Clock::time_point Since() const { return m_since; }

    void Read()
    {
        m_mode = Mode::Waiting;
        m_since = Clock::now();
        // A parser is good for one message, so each request gets a new one. m_buffer is kept, as
        // it may already hold the start of the next request.
        m_parser.emplace();
        m_parser->header_limit(ConsoleLimits::kHeader);
        m_parser->body_limit(ConsoleLimits::kBody);
        // Set once for the whole request, so it limits a request that trickles in as well as a
        // silent connection.
        m_stream.expires_after(std::chrono::seconds(ConsoleLimits::kIdleSeconds));
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void Close()
    {
        if (m_mode == Mode::Closed)
            return;
        // Set before the socket is closed, so a second call does nothing and late handlers see it.
        // Cancelling the heartbeat matters too: its handler holds the session and would keep it
        // alive until the next beat.
        m_mode = Mode::Closed;
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.socket().close(ignored);
        m_heartbeat.cancel();
    }

    // A newer state is there: an event stream sends it unless a write is under way.
    void Notify()
    {
        // A write in progress is still reading m_out. Nothing is lost by skipping: its handler
        // calls Flush again, which picks up the newest state.
        if (m_mode == Mode::Events && !m_writing)
            Flush();
    }

private:
    void OnRead(beast::error_code ec)
    {
        if (m_mode == Mode::Closed)
            return;
        // With no complete request there is no version to echo, so 11, Beast's form of HTTP/1.1,
        // is used. The connection closes after these replies, because unread bytes of the request
        // would otherwise be taken for the next one.
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return Send(Plain(http::status::request_header_fields_too_large, 11, "request headers over 8 KiB\n"), true);
        if (ec == http::error::body_limit)
            return Send(Plain(http::status::payload_too_large, 11, "request body over 64 KiB\n"), true);
        // bad_target only lends its category here. Any other error from Beast's HTTP parser is a
        // malformed message and earns a 400; timeouts and socket errors have other categories and
        // go on to Close.
        if (ec && ec != http::error::end_of_stream && ec != http::error::partial_message &&
            ec.category() == beast::http::make_error_code(http::error::bad_target).category())
            return Send(Plain(http::status::bad_request, 11, "malformed request\n"), true);
        if (ec)
            return Close();  // gone, idle too long, or stopped
        // From here Admit leaves the connection alone until Read or StartEvents changes the mode.
        m_mode = Mode::Busy;
        Handle(m_parser->release());
    }

    // The order of the checks matters: Host first, then the link with the token, then the role,
    // then Origin for a POST. Every route after them can count on a role other than None. The
    // reply may be sent here or later, from a posted answer.
    void Handle(http::request<http::string_body> req)
    {
        const unsigned version = req.version();
        const std::string host(Sv(req[http::field::host]));
        const std::string target(Sv(req.target()));
        const std::string path = target.substr(0, target.find('?'));
        const ConsoleGuard& guard = m_server.guard;
        // Kept in the session because a reply may be sent long after req is gone.
        m_keepAlive = req.keep_alive();
        if (!guard.HostAllowed(host))
            return Send(Plain(http::status::forbidden, version, "this console answers to its own address only\n"), true);
        // The URL printed at start carries a token once; a cookie carries it from then on.
        if (const std::string shown = ConsoleGuard::TokenInQuery(target);
            req.method() == http::verb::get && path == "/" && guard.KnownToken(shown)) {
            // Sending the browser on to "/" takes the token out of the address bar. HttpOnly hides
            // the cookie from scripts, and SameSite=Strict keeps it off requests that other sites
            // start.
            auto res = MakeResponse(http::status::see_other, version, {}, {});
            res->set(http::field::location, "/");
            res->set(http::field::set_cookie, guard.CookieName() + "=" + shown + "; HttpOnly; SameSite=Strict; Path=/");
            return Send(res, false);
        }
        const ConsoleGuard::Role role = guard.RoleOf(Sv(req[http::field::authorization]), Sv(req[http::field::cookie]));
        if (role == ConsoleGuard::Role::None) {
            // A person at a browser learns what is missing and where it comes from; a script
            // reads the status. No token is ever named in it.
            auto res = MakeResponse(http::status::unauthorized, version, "text/html; charset=utf-8", kTokenNeeded);
            res->set(http::field::www_authenticate, "Bearer");
            return Send(res, true);
        }
        const bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
        if (post && !ConsoleGuard::OriginAllowed(Sv(req[http::field::origin]), host))
            return Send(Plain(http::status::forbidden, version, "a page of another origin cannot control this station\n"), true);

        for (std::size_t i = 0; i < m_server.assets->count; ++i)
            if (path == m_server.assets->assets[i].path) {
                if (!get)
                    return NotAllowed(version, "GET");
                const ConsoleAsset& asset = m_server.assets->assets[i];
                return Send(MakeResponse(http::status::ok, version, asset.type,
                                         std::string(reinterpret_cast<const char*>(asset.bytes), asset.size)),
                            false);
            }
        if (path == "/api/state") {
            if (!get)
                return NotAllowed(version, "GET");
            return Send(MakeResponse(http::status::ok, version, "application/json", *m_server.Latest().first), false);
        }
        if (path == "/api/events") {
            if (!get)
                return NotAllowed(version, "GET");
            return StartEvents();
        }
        if (path == "/api/records.csv") {
            if (!get)
                return NotAllowed(version, "GET");
            std::string records;
            {
                // The copy is made under the lock and sent after it, so AppendRecords waits for a
                // copy at most, never for the network.
                std::lock_guard lock(m_server.mutex);
                records = m_server.records;
            }
            return Send(MakeResponse(http::status::ok, version, "text/csv; charset=utf-8", std::move(records)), false);
        }
        if (const auto query = m_server.queries.find(path); query != m_server.queries.end()) {
            if (!get)
                return NotAllowed(version, "GET");
            const std::size_t mark = target.find('?');
            // Runs on an asker's thread and holds its own copies of the query, the version and the
            // text after '?': "a=1" for "/path?a=1", empty without a mark. Holding self keeps the
            // session alive while the question runs.
            auto ask = [self = shared_from_this(), server = m_server.weak_from_this(), run = query->second, version,
                        q = mark == std::string::npos ? std::string() : target.substr(mark + 1)] {
                // Shared so that the posted handler, whose own captures are const, can still move
                // the body out through the pointer.
                auto answer = std::make_shared<ConsoleAnswer>(run(q));
                if (auto s = server.lock())
                    net::post(s->io, [self, answer, version] {
                        if (self->m_mode != Mode::Closed)
                            self->Send(MakeResponse(static_cast<http::status>(answer->status), version, answer->type, std::move(answer->body)),
                                       false);
                    });
            };
            if (!m_server.Queue(std::move(ask)))
                return Send(Plain(http::status::service_unavailable, version, "too many questions at once; ask again in a moment\n"), false);
            // No reply yet: the session stays Busy with no read pending until the posted answer
            // calls Send.
            return;
        }
        if (path == "/api/whoami") {
            if (!get)
                return NotAllowed(version, "GET");
            nlohmann::ordered_json who = {{"role", role == ConsoleGuard::Role::Engineer ? "engineer" : "operator"}};
            if (role == ConsoleGuard::Role::Engineer && !guard.engineerName.empty())
                who["name"] = guard.engineerName;
            // By default dump throws on text that is not valid UTF-8; this handler puts the
            // replacement character in its place.
            return Send(MakeResponse(http::status::ok, version, "application/json", who.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                        false);
        }
        std::optional<ConsoleCommand::Verb> verb;
        std::string slot;
        // With controls off, verb stays empty and the control paths end in the 404 below, like any
        // unknown page.
        if (!m_server.controls)
            ;  // a page that only shows
        else if (path == "/api/operator")
            verb = ConsoleCommand::Verb::SetOperator;
        else if (path == "/api/job")
            verb = ConsoleCommand::Verb::ChangeJob;
        else if (path == "/api/stop")
            verb = ConsoleCommand::Verb::StopAll;
        else if (path == "/api/retry-failed")
            verb = ConsoleCommand::Verb::RetryFailed;
        else if (path == "/api/start-all")
            verb = ConsoleCommand::Verb::StartAll;
        else if (path == "/api/new-shift")
            verb = ConsoleCommand::Verb::NewShift;
        else if (constexpr std::string_view slots = "/api/slots/"; path.rfind(slots, 0) == 0) {
            // For "/api/slots/3/stop" rest is "3/stop", slot becomes "3" and action "stop". A
            // second slash, as in "3/stop/now", leaves verb empty.
            const std::string rest = path.substr(slots.size());
            const std::size_t slash = rest.find('/');
            if (slash != std::string::npos && rest.find('/', slash + 1) == std::string::npos) {
                slot = rest.substr(0, slash);
                const std::string action = rest.substr(slash + 1);
                if (action == "stop")
                    verb = ConsoleCommand::Verb::StopSlot;
                else if (action == "retry")
                    verb = ConsoleCommand::Verb::RetrySlot;
            }
        }
        if (!verb)
            return Send(Plain(http::status::not_found, version, "no such page\n"), false);
        // Only a POST gets past this, so the Origin check above has been made for every command
        // that is queued.
        if (!post)
            return NotAllowed(version, "POST");
        // remote_endpoint fails when the peer has already gone. The error is taken here so that it
        // does not throw, and the origin is then left empty.
        beast::error_code ignored;
        const auto remote = m_stream.socket().remote_endpoint(ignored);
        Ask(*verb, slot, version, std::move(req.body()), role == ConsoleGuard::Role::Engineer ? "engineer" : "operator",
            role == ConsoleGuard::Role::Engineer ? guard.engineerName : std::string(), ignored ? std::string() : remote.address().to_string());
    }

    void NotAllowed(unsigned version, const char* allow)
    {
        auto res = Plain(http::status::method_not_allowed, version, std::string("use ") + allow + "\n");
        res->set(http::field::allow, allow);
        Send(res, false);
    }

    // The station's loop answers; the reply goes out on this thread.
    void Ask(ConsoleCommand::Verb verb, std::string slot, unsigned version, std::string body, std::string role, std::string who,
             std::string origin)
    {
        ConsoleCommand command;
        command.verb = verb;
        command.slot = std::move(slot);
        command.body = std::move(body);
        command.role = std::move(role);
        command.who = std::move(who);
        command.origin = std::move(origin);
        // May be called from any thread, since it only posts to the serving one. It should be
        // called once: until then the browser waits on a Busy session, and a second call would
        // start a second reply.
        command.answer = [self = shared_from_this(), server = m_server.weak_from_this(), version](int status, const std::string& reason) {
            if (auto s = server.lock())
                net::post(s->io, [self, status, version, reason] { self->Answered(status, version, reason); });
        };
        std::lock_guard lock(m_server.mutex);
        m_server.commands.push_back(std::move(command));
    }

    void Answered(int status, unsigned version, const std::string& reason)
    {
        if (m_mode == Mode::Closed)
            return;
        // The page gets a word as well as the status. A status not listed here, 400 for example,
        // reads "refused".
        const char* result = status == 202 ? "taken" : status == 200 ? "checked" : status == 409 ? "not_now" : status == 404 ? "unknown" : "refused";
        std::string body = std::string("{\"result\":\"") + result + "\"";
        if (!reason.empty()) {
            // The reason as a JSON string: quotes, backslashes and control bytes escaped.
            std::string quoted;
            // A control byte, such as a line break, becomes a space. Bytes from 0x80 up pass
            // unchanged, so UTF-8 text stays whole.
            for (const char c : reason) {
                if (c == '"' || c == '\\')
                    quoted += std::string("\\") + c;
                else if (static_cast<unsigned char>(c) < 0x20)
                    quoted += ' ';
                else
                    quoted += c;
            }
            body += ",\"reason\":\"" + quoted + "\"";
        }
        Send(MakeResponse(static_cast<http::status>(status), version, "application/json", body + "}"), false);
    }

    // Ends a request's turn: once written, the session either closes or reads the next request.
    // close is for replies after which the connection must not be reused; otherwise the client's
    // own wish decides.
    void Send(std::shared_ptr<Response> res, bool close)
    {
        if (close || !m_keepAlive)
            res->keep_alive(false);
        m_stream.expires_after(std::chrono::seconds(m_server.stalledSeconds));
        // async_write keeps only a reference to the message, so the handler holds res until the
        // write is done. need_eof is true when the reply ends the connection.
        http::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec || res->need_eof())
                return self->Close();
            self->Read();
        });
    }

    void StartEvents()
    {
        m_mode = Mode::Events;
        m_since = Clock::now();
        // A small send buffer: a reader that stops taking (a tablet asleep, a frozen tab) fills
        // it soon, and the write's deadline then drops it instead of queueing for it.
        beast::error_code ignored;
        m_stream.socket().set_option(net::socket_base::send_buffer_size(ConsoleLimits::kEventSendBuffer), ignored);
        // Written by hand because the stream has no length and ends with the connection. "retry:
        // 2000" has the page reconnect after two seconds. The headers wait in m_out, and the first
        // Flush sends them together with the current state.
        m_out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 2000\n\n";
        m_sent = 0;
        Flush();
        Beat();
        WatchForClose();
    }

    // Must not be called while a write is under way, as it may append to the buffer being sent.
    // Notify and Beat check m_writing first, and the write's handler clears it before calling back
    // here.
    void Flush()
    {
        const auto [state, version] = m_server.Latest();
        // Only the newest state is sent. If the version goes from 5 to 9 during a write, the page
        // gets 9 and never sees 6 to 8.
        if (version != m_sent) {
            // In an event stream a line break ends the data field, so the published state has to
            // be a single line.
            m_out += "data: " + *state + "\n\n";
            m_sent = version;
        }
        // Ends the chain of writes: with no newer state, m_out is empty after the last one.
        if (m_out.empty() || m_mode != Mode::Events)
            return;
        m_writing = true;
        m_stream.expires_after(std::chrono::seconds(m_server.stalledSeconds));
        net::async_write(m_stream, net::buffer(m_out), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->m_writing = false;
            self->m_out.clear();
            if (ec)
                return self->Close();
            // A quiet stream is normal, so the deadline holds only while something is being
            // written.
            self->m_stream.expires_never();
            self->Flush();
        });
    }

    void Beat()
    {
        m_heartbeat.expires_after(kHeartbeat);
        m_heartbeat.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->m_mode != Mode::Events)
                return;
            // Skipped during a write, when m_out is in use. The timer is set again either way.
            if (!self->m_writing) {
                self->m_out += ": still here\n\n";
                self->Flush();
            }
            self->Beat();
        });
    }

    // A page that goes away is noticed at once, not at the next heartbeat.
    void WatchForClose()
    {
        // Reads from the socket itself and not through m_stream, so the deadlines Flush sets for
        // writing do not apply to it. Whatever the page sends is thrown away.
        m_stream.socket().async_read_some(net::buffer(m_sink), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->Close();
            self->WatchForClose();
        });
    }

    // Must stay ahead of m_heartbeat: the constructor takes the timer's executor from it, and
    // members are built in the order they are declared.
    beast::tcp_stream m_stream;
    // Room for the largest headers and the largest body together, so a request within both limits
    // fits.
    beast::flat_buffer m_buffer{ConsoleLimits::kHeader + ConsoleLimits::kBody};
    std::optional<http::request_parser<http::string_body>> m_parser;
    ConsoleServer::Impl& m_server;
    net::steady_timer m_heartbeat;
    Mode m_mode = Mode::Waiting;
    Clock::time_point m_since = Clock::now();
    bool m_keepAlive = true;
    // An event stream: what is being written, and the state version it carries.
    std::string m_out;
    bool m_writing = false;
    std::uint64_t m_sent = 0;
    std::array<char, 256> m_sink{};
};

}  // namespace

// Keeps one accept pending and starts the next from its handler. Closing the acceptor gives
// operation_aborted, which ends the chain; cancelling acceptPause ends it during a pause.
void ConsoleServer::Impl::Accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted)
            return;
        if (!ec) {
            KeepFromChildren(socket);
            Admit(std::move(socket));
            return Accept();
        }
        // Out of descriptors, say: try again shortly rather than spin.
        acceptPause.expires_after(std::chrono::milliseconds(100));
        acceptPause.async_wait([this](beast::error_code waitError) {
            if (!waitError)
                Accept();
        });
    });
}

void ConsoleServer::Impl::Admit(tcp::socket socket)
{
    // Swept before counting, so that closed sessions take no place under the limit.
    sessions.remove_if([](const std::weak_ptr<Session>& s) {
        const auto session = s.lock();
        return !session || session->State() == Session::Mode::Closed;
    });
    if (sessions.size() >= ConsoleLimits::kConnections) {
        // Full: an operator's page still gets in. The connection idle longest makes room, or
        // else the oldest event stream (its page reconnects by itself: a sleeping tablet's
        // stream is the one that goes). Only requests being answered are never cut.
        const auto oldest = [&](Session::Mode mode) {
            std::shared_ptr<Session> found;
            for (const auto& s : sessions)
                if (auto session = s.lock(); session && session->State() == mode && (!found || session->Since() < found->Since()))
                    found = session;
            return found;
        };
        std::shared_ptr<Session> making = oldest(Session::Mode::Waiting);
        if (!making)
            making = oldest(Session::Mode::Events);
        if (!making) {
            beast::error_code ignored;
            socket.close(ignored);
            return;
        }
        // Marked Closed at once but left in the list, where the next Admit removes it.
        making->Close();
    }
    // Read calls shared_from_this, so the session must already belong to a shared_ptr; that is why
    // reading does not begin in the constructor.
    auto session = std::make_shared<Session>(std::move(socket), *this);
    sessions.push_back(session);
    session->Read();
}

void ConsoleServer::Impl::Notify()
{
    for (const auto& s : sessions)
        if (auto session = s.lock())
            session->Notify();
}

ConsoleServer::ConsoleServer() : m_impl(std::make_shared<Impl>()) {}

// Stops the askers before the serving thread. A query that is running is waited for to its end, so
// a slow one delays this. It must not run on any of these threads, since a thread cannot join
// itself.
ConsoleServer::~ConsoleServer()
{
    {
        std::lock_guard lock(m_impl->askMutex);
        // Set under the lock, or an asker that had just found nothing to do could go to sleep
        // after the wake-up and never stop.
        m_impl->askStop = true;
    }
    m_impl->askWake.notify_all();
    for (std::thread& asker : m_impl->askers)
        asker.join();
    // Not joinable when Start was never called or failed.
    if (m_impl->thread.joinable()) {
        net::post(m_impl->io, [impl = m_impl.get()] {
            beast::error_code ignored;
            impl->acceptor.close(ignored);
            impl->acceptPause.cancel();
            for (const auto& s : impl->sessions)
                if (auto session = s.lock())
                    session->Close();
        });
        m_impl->io.stop();
        m_impl->thread.join();
    }
}

// Adding the same path again replaces the query. The path is matched exactly, without its '?'
// part, and after the assets, state, events and records, so a query under one of their paths is
// never reached.
void ConsoleServer::AddQuery(const std::string& path, ConsoleQuery query)
{
    m_impl->queries[path] = std::move(query);
}

bool ConsoleServer::Start(const ConsoleSettings& settings, std::string& error)
{
    beast::error_code ec;
    const std::string name = settings.address == "localhost" ? "127.0.0.1" : settings.address;
    const auto address = net::ip::make_address(name.size() > 2 && name.front() == '[' ? name.substr(1, name.size() - 2) : name, ec);
    if (ec) {
        error = "'" + settings.address + "' is not an IP address to serve on";
        return false;
    }
    const tcp::endpoint endpoint(address, settings.port);
    Impl& impl = *m_impl;
    // Each step runs only if those before it succeeded, so ec still holds the first failure when
    // the message is made.
    impl.acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        KeepFromChildren(impl.acceptor);
#ifndef _WIN32
    // On Windows this option would let another program take the port from us.
    if (!ec)
        impl.acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
    if (!ec)
        impl.acceptor.bind(endpoint, ec);
    if (!ec)
        impl.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot serve on " + settings.address + ":" + std::to_string(settings.port) + ": " + ec.message();
        return false;
    }
    impl.guard.address = address.to_string();
    // Port 0 lets the system choose, so the real port is read back. HostAllowed, the cookie's name
    // and Url all depend on it.
    impl.guard.port = impl.acceptor.local_endpoint().port();
    impl.guard.token = settings.token;
    impl.guard.engineerToken = settings.engineerToken;
    impl.guard.engineerName = settings.engineerName;
    impl.stalledSeconds = settings.stalledSeconds;
    if (settings.assets)
        impl.assets = settings.assets;
    impl.controls = settings.controls;
    // Started before the thread, because run() returns at once when it has no work. No handler
    // runs until then.
    impl.Accept();
    if (!impl.queries.empty())
        for (std::size_t i = 0; i < Impl::kAskers; ++i)
            impl.askers.emplace_back([&impl] { impl.Answerer(); });
    // Comes last: the new thread sees everything set above, and the guard, assets and queries are
    // not changed after this.
    impl.thread = std::thread([&impl] { impl.io.run(); });
    return true;
}

std::string ConsoleServer::Url() const
{
    const ConsoleGuard& guard = m_impl->guard;
    const bool v6 = guard.address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + guard.address + "]" : guard.address) + ":" + std::to_string(guard.port) + "/" +
           (guard.token.empty() ? "" : "?token=" + guard.token);
}

void ConsoleServer::Publish(std::string state)
{
    {
        std::lock_guard lock(m_impl->mutex);
        // An unchanged state raises no version and wakes no stream, so publishing the same text
        // again costs only the comparison.
        if (*m_impl->state == state)
            return;
        m_impl->state = std::make_shared<const std::string>(std::move(state));
        ++m_impl->version;
    }
    // sessions belongs to the serving thread, so the streams are told from there. What is posted
    // before Start waits until the thread runs.
    net::post(m_impl->io, [impl = m_impl.get()] { impl->Notify(); });
}

// Rows are joined on exactly as given, so the caller supplies the heading and the line ends.
void ConsoleServer::AppendRecords(const std::string& rows)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->records += rows;
}

// Hands over each command once, in the order they came, and gives an empty vector when there are
// none. The lock is released on return, so the caller answers without holding it.
std::vector<ConsoleCommand> ConsoleServer::TakeCommands()
{
    std::lock_guard lock(m_impl->mutex);
    std::vector<ConsoleCommand> taken(std::make_move_iterator(m_impl->commands.begin()), std::make_move_iterator(m_impl->commands.end()));
    // Moving from the elements leaves them in the deque, so it still has to be emptied.
    m_impl->commands.clear();
    return taken;
}
