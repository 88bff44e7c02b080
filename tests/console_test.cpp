// The station's console over HTTP, against emulators: its interface through a whole run, and
// what it refuses when a request is not the console's own.
#include "console/ConsoleGuard.h"
#include "console/ConsoleServer.h"
#include "station/RecordSink.h"
#include "tests/support/ConsoleClient.h"
#include "tests/support/EmulatorHarness.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JobFiles.h"
#include "tests/support/StationProcess.h"
#include "tests/support/TempFiles.h"
#include "tools/soak/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Path of the program under test, fixed by a build macro. The last test runs it directly to read
// its exit code and both outputs; the other runs of the station go through StationProcess.
const std::string kFlash = KELMO_FLASH_PATH;
// Runs before any test, while the globals are initialised. The && means the state folder is set up
// only if setenv succeeded, and the tests that start a station assert the flag first, so none of
// them runs with half of this in place.
const bool kOnlyEmulatorPorts = setenv("KELMO_ISP_SYSTEM_PORTS", "0", 1) == 0 && UseOwnStateFolder();
using Json = nlohmann::json;

Json State(int port, const std::string& headers = "") { return ConsoleStateOf(port, headers); }
// The tests dereference the result at once, so ask only for labels that are in the test's job.
const Json* Slot(const Json& state, const std::string& label) { return SlotOf(state, label); }
Json WaitFor(int port, const std::function<bool(const Json&)>& done) { return WaitForState(port, done); }
std::string SlotState(const Json& state, const std::string& label) { return SlotStateOf(state, label); }
int Post(int port, const std::string& path, const std::string& headers = "") { return PostTo(port, path, headers); }

// The events of one page, as they arrive.
class EventReader {
public:
    // The request goes out in the constructor, so the stream covers what happens from construction
    // on. Create the reader before the states it has to witness.
    explicit EventReader(int port) : m_connection("127.0.0.1", port)
    {
        // The Host carries the port because the console checks both. The empty line ends the
        // request; without it the server would go on waiting for headers.
        m_connection.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    }
    // Every state received so far.
    std::vector<Json> States(int waitMs = 200)
    {
        // The scan starts at the first byte on each call, so a later call returns the earlier
        // states again, followed by the new ones.
        const std::string& text = m_connection.Receive(waitMs);
        std::vector<Json> states;
        // The line break in front of "data: " ties the match to the start of a line, and JSON
        // escapes line breaks, so text inside a state can't match.
        for (std::size_t at = 0; (at = text.find("\ndata: ", at)) != std::string::npos; ++at) {
            const std::size_t end = text.find("\n\n", at);
            // The last event has not fully arrived. It is left out here and picked up by a later
            // call, once its closing empty line is there.
            if (end == std::string::npos)
                break;
            // The marker is 7 characters long. With a match at 10 and the end at 30, the JSON is
            // the 13 characters from 17 on. Parsing without exceptions turns a malformed event
            // into a discarded value instead of ending the test.
            states.push_back(Json::parse(text.substr(at + 7, end - at - 7), nullptr, false));
        }
        return states;
    }
    const std::string& Text() { return m_connection.Receive(0); }

private:
    HeldConnection m_connection;
};

}  // namespace

// A job of four sockets, one holding a scanner of another product, through a whole run as the
// page would drive it: state and events, stop one, retry one, retry failed, stop all, records.
TEST(ConsoleInterface, AWholeRunOfFourSockets)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    // The test must catch A2 in the middle of writing and stop it there, so the transfers have to
    // last a while.
    const emu::LineTiming paced{115200, 0, 0};
    EmulatorHarness a({}, emu::FaultPlan(), paced), b({}, emu::FaultPlan(), paced), c({}, emu::FaultPlan(), paced);
    emu::DeviceConfig other;
    // A product the file is not meant for: this is what makes A4 fail while the other three can
    // pass.
    other.productId = 0x01020304;
    EmulatorHarness d(other, emu::FaultPlan(), paced);
    TempDir dir;
    const auto image = MakeImage(40000);
    dir.Write("k7.krn", image);
    // The file has to be on disk before this line, as the job carries the checksum computed from
    // it.
    const std::string job = WriteJob(dir, "k7.krn", Sha256Sum(dir.Path() + "/k7.krn"), {a.Path(), b.Path(), c.Path(), d.Path()}, {"A1", "A2", "A3", "A4"});
    const std::string log = dir.Path() + "/shift.jsonl";
    // Port 0 lets the system choose a free port, so runs side by side don't collide. The real port
    // is then read back from the station.
    StationProcess station({"station", "--job", job, "--operator", "Ana", "--no-wait", "--log", log, "--serve", "0"});
    const int port = station.Port();
    ASSERT_NE(port, 0);
    // Opened before the first wait, so that the "writing" state of A2 passes through this stream
    // and can be looked up at the end.
    EventReader events(port);

    Json state = State(port);
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["job"]["release"], "K7 software 2.31");
    EXPECT_EQ(state["job"]["file"], "k7.krn");
    EXPECT_EQ(state["operator"], "Ana");
    std::vector<std::string> labels;
    // Collected in the order received: the page relies on the sockets coming in the job's order,
    // not just on all of them being there.
    for (const Json& slot : state["slots"])
        labels.push_back(slot["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"A1", "A2", "A3", "A4"}));

    // The stop below must hit a running socket. Sent after A2 had ended, it would be answered with
    // 409.
    state = WaitFor(port, [](const Json& s) { return SlotState(s, "A2") == "writing"; });
    // 202 means accepted, not done: the stop takes effect later, which is why the result is
    // checked after the wait for an idle station. An unknown socket gives 404, a known one in the
    // wrong state 409.
    EXPECT_EQ(Post(port, "/api/slots/A2/stop"), 202);
    EXPECT_EQ(Post(port, "/api/slots/A9/stop"), 404);
    EXPECT_EQ(Post(port, "/api/slots/A1/retry"), 409) << "A1 is still running";
    state = WaitFor(port, [](const Json& s) { return s["counts"]["running"] == 0; });
    EXPECT_EQ(SlotState(state, "A1"), "passed");
    EXPECT_EQ(SlotState(state, "A2"), "stopped");
    EXPECT_EQ(SlotState(state, "A3"), "passed");
    EXPECT_EQ(SlotState(state, "A4"), "failed");
    EXPECT_NE((*Slot(state, "A4"))["reason"].get<std::string>().find("Product and file"), std::string::npos) << state.dump();
    EXPECT_EQ(Post(port, "/api/slots/A1/stop"), 409) << "A1 has ended";

    // Retry failed starts the stopped and the failed ones; Stop all stops them at once.
    EXPECT_EQ(Post(port, "/api/retry-failed"), 202);
    // Sent without waiting for the retries to get going, so a stop right after a start is covered
    // too.
    EXPECT_EQ(Post(port, "/api/stop"), 202);
    // Four first attempts plus the retries of A2 and A4 make 6. Asking for the count as well as
    // for an idle station makes sure both retries have been entered before the checks.
    state = WaitFor(port, [](const Json& s) { return s["counts"]["running"] == 0 && s["counts"]["attempts"] == 6; });
    EXPECT_EQ(SlotState(state, "A2"), "stopped");
    EXPECT_EQ((*Slot(state, "A2"))["attempt"], 2);
    EXPECT_EQ(Post(port, "/api/stop"), 409) << "nothing runs";

    // One retried by itself passes.
    EXPECT_EQ(Post(port, "/api/slots/A2/retry"), 202);
    state = WaitFor(port, [](const Json& s) { return SlotState(s, "A2") == "passed"; });
    EXPECT_EQ((*Slot(state, "A2"))["attempt"], 3);
    // A1, A2 and A3 passed, A4 failed. A2 counts once although it took three attempts, and its two
    // stopped ones are not added to the failures.
    EXPECT_EQ(state["counts"]["passed"], 3);
    EXPECT_EQ(state["counts"]["failed"], 1);

    // The page saw the run as it went: progress, then the end.
    const std::vector<Json> seen = events.States(500);
    ASSERT_FALSE(seen.empty()) << events.Text();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Json& s) { return SlotState(s, "A2") == "writing"; }));
    EXPECT_EQ(SlotState(seen.back(), "A2"), "passed");

    // records.csv holds the same attempts as the log.
    const HttpReply csv = Request("127.0.0.1", port, "GET", "/api/records.csv");
    EXPECT_EQ(csv.status, 200);
    // The expected CSV is built from the log with CsvRow and compared as a whole, so a missing,
    // extra or reordered attempt shows up.
    std::ifstream in(log);
    std::string expected, line;
    while (std::getline(in, line)) {
        // ordered_json keeps the keys as the log has them, where plain json would sort them by
        // name.
        const auto record = nlohmann::ordered_json::parse(line);
        // The first record adds the header and then, like the rest, its own row.
        if (expected.empty())
            expected = CsvRow(record, true);
        expected += CsvRow(record, false);
    }
    EXPECT_EQ(csv.body, expected);
    // 4 first attempts, 2 from retry failed and 1 single retry give 7 rows, plus the header.
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 8) << "a header and seven attempts";

    // 130 is 128 + 2, the customary exit status after an interrupt signal.
    EXPECT_EQ(station.Stop(), 130);
    // d is left out because the image was refused for it. b is in although its first write was cut
    // short: the third attempt has to have repaired that. Only as many bytes as the image has are
    // compared.
    for (EmulatorHarness* e : {&a, &b, &c})
        EXPECT_TRUE(std::equal(image.begin(), image.end(), e->Stop().Flash().begin()));
}

// The counters are the shift's, by scanner: a good socket re-run is no second scanner, Start all
// puts the next tray in as first attempts, a socket where scanner after scanner fails is named,
// and a new shift starts them again.
TEST(ConsoleCounts, ScannersNotSocketStates)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    // d has to fail at every start, so that failures in a row can build up in A4 while the other
    // sockets stay good.
    EmulatorHarness a, b, c, d({}, PlanOf({"refuse:block=3,count=0"}));
    TempDir dir;
    dir.Write("k7.krn", MakeImage(6000));
    // The extra setting lowers the socket check to two failures in a row, which the second tray
    // reaches.
    const std::string job = WriteJob(dir, "k7.krn", Sha256Sum(dir.Path() + "/k7.krn"), {a.Path(), b.Path(), c.Path(), d.Path()},
                                     {"A1", "A2", "A3", "A4"}, "\n \"check_socket_after\": 2");
    StationProcess station({"station", "--job", job, "--no-wait", "--serve", "0"});
    const int port = station.Port();
    ASSERT_NE(port, 0);
    // Waits for an idle station with a given number of attempts in this shift. Idle alone is not
    // enough: right after a POST the old idle state could still be seen and checked by mistake.
    const auto idleAfter = [port](int attempts) {
        return WaitFor(port, [attempts](const Json& s) { return s["counts"]["running"] == 0 && s["counts"]["attempts"] == attempts; });
    };
    Json state = idleAfter(4);
    EXPECT_EQ(state["counts"]["passed"], 3);
    EXPECT_EQ(state["counts"]["failed"], 1);
    // Three of four scanners passed at their first attempt: 3 / 4 = 0.75.
    EXPECT_DOUBLE_EQ(state["counts"]["first_pass_yield"].get<double>(), 0.75);
    EXPECT_FALSE((*Slot(state, "A4"))["check"].get<bool>());

    // Re-running two good sockets: the same two scanners, still first-pass.
    EXPECT_EQ(Post(port, "/api/slots/A1/retry"), 202);
    EXPECT_EQ(Post(port, "/api/slots/A2/retry"), 202);
    state = idleAfter(6);
    // Six attempts now, five of them passed, yet still four scanners. Counting attempts would give
    // 5 passed and a yield of 5/6.
    EXPECT_EQ(state["counts"]["passed"], 3) << state["counts"].dump();
    EXPECT_DOUBLE_EQ(state["counts"]["first_pass_yield"].get<double>(), 0.75) << state["counts"].dump();

    // The next tray: four new scanners, each a first attempt; A4 fails a second scanner in a row.
    EXPECT_EQ(Post(port, "/api/start-all"), 202);
    state = idleAfter(10);
    // The second tray adds three passes and one failure: 3 + 3 = 6 and 1 + 1 = 2, so the yield is
    // 6 / 8 = 0.75 again.
    EXPECT_EQ(state["counts"]["passed"], 6) << state["counts"].dump();
    EXPECT_EQ(state["counts"]["failed"], 2) << state["counts"].dump();
    EXPECT_DOUBLE_EQ(state["counts"]["first_pass_yield"].get<double>(), 0.75) << state["counts"].dump();
    // Start all begins a new scanner, so the attempt number goes back to 1, while a retry would
    // have counted on.
    EXPECT_EQ((*Slot(state, "A1"))["attempt"], 1);
    // Three runs passed in A1, but the first two were of the same scanner, so the socket has
    // passed 2.
    EXPECT_EQ((*Slot(state, "A1"))["passed"], 2);
    EXPECT_EQ((*Slot(state, "A4"))["failed"], 2);
    // The first failure left this false; the second in a row reaches the limit of 2 set in the
    // job.
    EXPECT_TRUE((*Slot(state, "A4"))["check"].get<bool>()) << state.dump();
    EXPECT_FALSE((*Slot(state, "A1"))["check"].get<bool>());
    const std::string notices = state["notices"].dump();
    EXPECT_NE(notices.find("check socket A4: 2 scanners in a row failed in it"), std::string::npos) << notices;

    // A new shift: the counters start again, and its records carry it.
    const std::string shiftWas = state["counts"]["shift"];
    EXPECT_EQ(Post(port, "/api/new-shift"), 202);
    state = WaitFor(port, [](const Json& s) { return s["counts"]["attempts"] == 0; });
    EXPECT_EQ(state["counts"]["passed"], 0);
    // With no scanner counted there is nothing to divide by, so the yield is null and not 0, which
    // would read as a shift of failures.
    EXPECT_TRUE(state["counts"]["first_pass_yield"].is_null());
    EXPECT_FALSE((*Slot(state, "A4"))["check"].get<bool>());
    EXPECT_EQ(Post(port, "/api/start-all"), 202);
    // Attempts count from zero again, so the wait is for 4 and not for 14.
    state = idleAfter(4);
    EXPECT_EQ(state["counts"]["passed"], 3);
    // Compared as text: the new shift must not sort before the old one, though the two may be
    // equal.
    EXPECT_GE(state["counts"]["shift"].get<std::string>(), shiftWas);
    EXPECT_EQ(station.Stop(), 130);
}

// The rules a request is held to, without a socket.
TEST(ConsoleGuard, HostOriginTokenAndAddress)
{
    // The third field is the operator's token and the fourth the engineer's. The set covers a
    // loopback without tokens, all interfaces with both, IPv6, http's default port, and a loopback
    // with an engineer's token alone.
    const ConsoleGuard loopback{"127.0.0.1", 8080, "", "", ""}, every{"0.0.0.0", 8080, "s3cret-token-1234", "engineer-token-5678", ""},
        v6{"::1", 8080, "", "", ""}, web{"127.0.0.1", 80, "", "", ""}, engineerOnly{"127.0.0.1", 8080, "", "engineer-token-5678", ""};
    // On the loopback the Host must be the address or localhost, in any case, with the right port.
    // A console on all interfaces takes another numeric address too, but no foreign name, not even
    // one that begins like an address. IPv6 needs its brackets.
    const struct {
        // A reference, so the rows share the guards above and depend on them staying in scope.
        const ConsoleGuard& guard;
        const char* host;
        bool allowed;
    } hosts[] = {
        {loopback, "127.0.0.1:8080", true},   {loopback, "localhost:8080", true}, {loopback, "LOCALHOST:8080", true},
        {loopback, "127.0.0.1:8081", false},  {loopback, "127.0.0.1", false},     {loopback, "evil.example:8080", false},
        {loopback, "10.0.0.5:8080", false},   {loopback, "", false},              {every, "10.0.0.5:8080", true},
        {every, "evil.example:8080", false},  {every, "10.0.0.5.evil:8080", false}, {v6, "[::1]:8080", true},
        {v6, "::1:8080", false},
        // A browser leaves http's own port out.
        {web, "127.0.0.1", true},             {web, "127.0.0.1:80", true},        {web, "localhost", true},
        {web, "127.0.0.1:8080", false},       {web, "", false},
    };
    for (const auto& h : hosts)
        EXPECT_EQ(h.guard.HostAllowed(h.host), h.allowed) << h.host;
    const struct {
        const char* origin;
        const char* host;
        bool allowed;
    } origins[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true}, {"", "127.0.0.1:8080", true},  // a script sends none
        {"http://evil.example", "127.0.0.1:8080", false},  {"null", "127.0.0.1:8080", false},
        {"http://127.0.0.1", "127.0.0.1", true},           {"http://127.0.0.1", "127.0.0.1:80", true},
        {"http://127.0.0.1:80", "127.0.0.1", true},        {"HTTP://LOCALHOST", "localhost", true},
        {"http://127.0.0.1", "127.0.0.1:8080", false},     {"https://127.0.0.1", "127.0.0.1", false},
        {"http://127.0.0.1:8080.evil", "127.0.0.1:8080", false},
    };
    for (const auto& o : origins)
        EXPECT_EQ(ConsoleGuard::OriginAllowed(o.origin, o.host), o.allowed) << o.origin << " for " << o.host;
    // The token may come in the header or in the cookie. It must match in full: one character less
    // or more is refused.
    EXPECT_TRUE(every.TokenAllowed("Bearer s3cret-token-1234", ""));
    EXPECT_TRUE(every.TokenAllowed("", "a=b; kelmo_console_8080=s3cret-token-1234; c=d"));
    EXPECT_FALSE(every.TokenAllowed("Bearer s3cret-token-123", ""));
    EXPECT_FALSE(every.TokenAllowed("", "kelmo_console_8080=s3cret-token-12345"));
    // The cookie's name must match from its first character, not merely end the right way.
    EXPECT_FALSE(every.TokenAllowed("", "xkelmo_console_8080=s3cret-token-1234"));
    // Browsers share cookies between all ports of a host, so the port in the name is what keeps
    // two stations on one machine apart.
    EXPECT_FALSE(every.TokenAllowed("", "kelmo_console_8081=s3cret-token-1234")) << "another station's";
    EXPECT_EQ(ConsoleGuard::TokenInQuery("/?a=1&token=abc"), "abc");
    // Roles: the operator's token stops and retries, the engineer's also changes the release.
    using Role = ConsoleGuard::Role;
    // A wrong token gives None where an operator token is set. Where none is set, every caller is
    // at least Operator, so a wrong token there is no worse than no token, and Engineer still
    // takes the exact engineer's token.
    const struct {
        const ConsoleGuard& guard;
        const char* authorization;
        const char* cookie;
        Role role;
    } roles[] = {
        {every, "Bearer s3cret-token-1234", "", Role::Operator},
        {every, "Bearer engineer-token-5678", "", Role::Engineer},
        {every, "", "kelmo_console_8080=engineer-token-5678", Role::Engineer},
        {every, "Bearer engineer-token-567", "", Role::None},
        {every, "", "", Role::None},
        {engineerOnly, "", "", Role::Operator},  // the loopback asks no operator token
        {engineerOnly, "Bearer engineer-token-5678", "", Role::Engineer},
        {engineerOnly, "Bearer s3cret-token-1234", "", Role::Operator},
        {loopback, "Bearer engineer-token-5678", "", Role::Operator},  // no engineer here at all
    };
    for (const auto& r : roles)
        EXPECT_EQ(r.guard.RoleOf(r.authorization, r.cookie), r.role) << r.authorization << r.cookie;
    EXPECT_TRUE(every.KnownToken("engineer-token-5678"));
    // The loopback's own tokens are empty. A plain comparison would find "" equal to them, so an
    // empty token must be ruled out separately.
    EXPECT_FALSE(loopback.KnownToken(""));

    std::string address;
    unsigned short port = 0;
    // A port by itself means the loopback: serving to other machines has to be asked for with an
    // address.
    EXPECT_TRUE(ParseServeAddress("8080", address, port));
    EXPECT_EQ(address + " " + std::to_string(port), "127.0.0.1 8080");
    EXPECT_TRUE(ParseServeAddress("0.0.0.0:0", address, port));
    EXPECT_EQ(address, "0.0.0.0");
    // The brackets are there to separate address from port, and are dropped from the result.
    EXPECT_TRUE(ParseServeAddress("[::1]:9", address, port));
    EXPECT_EQ(address, "::1");
    // Among these, 80000 is above the highest port, 65535; "::1:80" without brackets can't be told
    // apart from a longer IPv6 address; and "8a" starts as a number but doesn't end as one.
    for (const char* bad : {"", "x", "80000", ":80", "::1:80", "host:", "1.2.3.4:8a"})
        EXPECT_FALSE(ParseServeAddress(bad, address, port)) << bad;
}

// Off the loopback, every request is held to the token, the Host, the Origin and the limits,
// while two scanners are being upgraded; they finish byte-exact whatever the console is sent.
TEST(ConsoleSecurity, WhatIsRefusedWhileScannersAreUpgraded)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    const emu::LineTiming paced{115200, 0, 0};
    EmulatorHarness a({}, emu::FaultPlan(), paced), b({}, emu::FaultPlan(), paced);
    TempDir dir;
    const auto image = MakeImage(60000);
    dir.Write("k7.krn", image);
    const std::string job = WriteJob(dir, "k7.krn", Sha256Sum(dir.Path() + "/k7.krn"), {a.Path(), b.Path()}, {"A1", "A2"});
    const std::string token = "7f3a9c01d2e4b6a8c0e2f4a6b8d0c2e4";
    // Written without a line break, so the file holds exactly the token's bytes.
    const std::string tokenFile = dir.Write("console.token", std::vector<std::uint8_t>(token.begin(), token.end()));
    // A journal of its own: the pages pulled below hold this run's records alone.
    StationProcess station({"station", "--job", job, "--no-wait", "--serve", "0.0.0.0:0", "--token-file", tokenFile, "--journal",
                            dir.Path() + "/journal.sqlite"});
    std::string url;
    // Also fills in the URL the station printed, which the next check searches for the token.
    const int port = station.Port(&url);
    ASSERT_NE(port, 0);
    EXPECT_EQ(url.find(token), std::string::npos) << "a token from a file is never printed: " << url;
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    // Builds the request as raw text, so that malformed and forbidden forms can be sent too. Each
    // header passed in must end with its own line break. A POST states its length even for an
    // empty body, and "Connection: close" makes the end of the reply clear.
    const auto request = [&](const std::string& method, const std::string& path, const std::string& headers, const std::string& body = "") {
        return method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n" +
               (method == "POST" ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") + "\r\n" + body;
    };
    const std::string host = "Host: " + self + "\r\n";

    // Most rows change one thing in an otherwise good request, so the status shows which rule
    // refused it: a foreign Host comes with the right token and still gets 403. The wrong tokens
    // of full length show that the content is compared. The controls are refused or name a socket
    // that doesn't exist, so no row disturbs the running upgrades; the 404 for Z9 also shows that
    // the Origin was accepted.
    const struct {
        const char* name;
        std::string text;
        int status;
    } cases[] = {
        {"no token", request("GET", "/api/state", host), 401},
        {"a wrong token", request("GET", "/api/state", host + "Authorization: Bearer " + std::string(32, 'f') + "\r\n"), 401},
        {"a token one character short", request("GET", "/api/state", host + "Authorization: Bearer " + token.substr(1) + "\r\n"), 401},
        {"the right token", request("GET", "/api/state", host + bearer), 200},
        {"the right token in the cookie", request("GET", "/api/state", host + "Cookie: kelmo_console_" + std::to_string(port) + "=" + token + "\r\n"), 200},
        {"the first URL sets the cookie", request("GET", "/?token=" + token, host), 303},
        {"a wrong token in the first URL", request("GET", "/?token=" + std::string(32, '0'), host), 401},
        {"a foreign Host", request("GET", "/api/state", "Host: evil.example:" + std::to_string(port) + "\r\n" + bearer), 403},
        {"no Host", request("GET", "/api/state", bearer), 403},
        {"a foreign Origin on POST", request("POST", "/api/stop", host + bearer + "Origin: http://evil.example\r\n"), 403},
        {"the console's own Origin on POST", request("POST", "/api/slots/Z9/stop", host + bearer + "Origin: http://" + self + "\r\n"), 404},
        {"an oversized header", request("GET", "/api/state", host + bearer + "X-Pad: " + std::string(9000, 'a') + "\r\n"), 431},
        {"an oversized body", request("POST", "/api/retry-failed", host + bearer, std::string(70000, 'b')), 413},
        {"a path with ..", request("GET", "/../../../etc/passwd", host + bearer), 404},
        {"a slot of ..", request("POST", "/api/slots/../stop", host + bearer), 404},
        {"a file's name", request("GET", "/console.js/../../job.json", host + bearer), 404},
        {"GET of a control", request("GET", "/api/stop", host + bearer), 405},
        {"DELETE", request("DELETE", "/api/state", host + bearer), 405},
        {"records without the token", request("GET", "/api/records?after=0", host), 401},
        {"records by POST", request("POST", "/api/records", host + bearer + "Origin: http://" + self + "\r\n"), 405},
    };
    for (const auto& c : cases) {
        const HttpReply reply = SendRaw("127.0.0.1", port, c.text);
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.status == 401) {
            // A page saying what is missing and where it comes from, and nothing of the station.
            EXPECT_NE(reply.body.find("A token is needed"), std::string::npos) << c.name;
            EXPECT_NE(reply.body.find("--token-file"), std::string::npos) << c.name;
            EXPECT_EQ(reply.body.find(token), std::string::npos) << c.name;
            EXPECT_EQ(reply.body.find("slots"), std::string::npos) << c.name;
        }
        // The redirect to a plain "/" takes the token out of the address bar. HttpOnly keeps the
        // cookie from scripts, and SameSite=Strict keeps it out of requests started by other
        // sites.
        if (c.status == 303) {
            EXPECT_EQ(reply.Header("location"), "/");
            EXPECT_NE(reply.Header("set-cookie").find("HttpOnly"), std::string::npos);
            EXPECT_NE(reply.Header("set-cookie").find("SameSite=Strict"), std::string::npos);
        }
    }
    const HttpReply page = SendRaw("127.0.0.1", port, request("GET", "/", host + bearer));
    EXPECT_EQ(page.status, 200);
    // The page may load scripts from the console itself and from nowhere else.
    EXPECT_NE(page.Header("content-security-policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.Header("referrer-policy"), "no-referrer");

    // A thousand malformed requests: each refused with 400, none left hanging.
    const std::string garbage[] = {"GARBAGE\r\n\r\n", "GET\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET / HTTP/1.1\r\nHost\r\n\r\n",
                                   std::string("\x00\x01\x02\xff\r\n\r\n", 8), "POST /api/stop HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                                   "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"};
    // The seven texts take turns, so each is sent 142 or 143 times. The binary one is given its
    // length of 8 because its first byte is zero, which would otherwise end the string at once.
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        const HttpReply reply = SendRaw("127.0.0.1", port, garbage[i % std::size(garbage)], 3000);
        // Adds 1 for a 400 and 0 for anything else, so a request left without an answer makes the
        // total fall short.
        refused += reply.status == 400;
    }
    EXPECT_EQ(refused, 1000);

    // 64 idle connections held open: the page is still served.
    std::vector<std::unique_ptr<HeldConnection>> idle;
    for (int i = 0; i < 64; ++i)
        idle.push_back(std::make_unique<HeldConnection>("127.0.0.1", port));
    // Gives the server time to take in the idle connections before the request that has to get
    // past them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(SendRaw("127.0.0.1", port, request("GET", "/api/state", host + bearer)).status, 200);

    Json state;
    // WaitFor takes no headers and so can't send the token, hence a loop here. The pauses add up
    // to 60 seconds at most; if that runs out, the check below fails and prints the last state.
    for (int i = 0; i < 600; ++i) {
        state = Json::parse(SendRaw("127.0.0.1", port, request("GET", "/api/state", host + bearer)).body, nullptr, false);
        // The object check comes first because a reply that didn't parse has no members to index.
        if (state.is_object() && state["counts"]["running"] == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(state["counts"]["passed"], 2) << state.dump();

    // The journal pulled a page at a time, in seq order.
    const auto pull = [&](const std::string& query) {
        const HttpReply reply = SendRaw("127.0.0.1", port, request("GET", "/api/records" + query, host + bearer));
        std::vector<int> seqs;
        const Json page = Json::parse(reply.body, nullptr, false);
        if (reply.status == 200 && page.is_array())
            for (const Json& record : page)
                seqs.push_back(record["seq"].get<int>());
        return std::pair{reply.status, seqs};
    };
    // Two sockets with one attempt each make two records. "after" is exclusive: after=1 starts at
    // 2, so the last seq received can be passed on as it is. Asking past the end is an empty page
    // and not an error, while text, a negative or empty number and a limit of 0 are refused.
    const struct {
        const char* query;
        int status;
        std::vector<int> seqs;
    } pages[] = {
        {"", 200, {1, 2}},
        {"?after=0&limit=1", 200, {1}},
        {"?after=1&limit=1", 200, {2}},
        {"?after=2", 200, {}},
        {"?after=99999", 200, {}},
        {"?limit=5000", 200, {1, 2}},
        {"?after=abc", 400, {}},
        {"?after=-1", 400, {}},
        {"?after=", 400, {}},
        {"?limit=0", 400, {}},
    };
    for (const auto& p : pages)
        EXPECT_EQ(pull(p.query), std::pair(p.status, p.seqs)) << p.query;
    const Json first = Json::parse(SendRaw("127.0.0.1", port, request("GET", "/api/records?limit=1", host + bearer)).body, nullptr, false);
    // Stops the test here if the page is not one record, as the lines below index into it.
    ASSERT_TRUE(first.is_array() && first.size() == 1u);
    EXPECT_EQ(first[0]["outcome"], "success");
    EXPECT_EQ(first[0]["record_id"].get<std::string>().size(), 36u);

    EXPECT_EQ(station.Stop(), 130);
    for (EmulatorHarness* e : {&a, &b})
        EXPECT_TRUE(std::equal(image.begin(), image.end(), e->Stop().Flash().begin()));
}

// A console open on many screens: a new page always gets in, even with every connection held
// by an event stream, and a reader that stops taking (a tablet asleep) is dropped.
TEST(ConsoleCrowd, APageAlwaysGetsInAndAFrozenReaderIsDropped)
{
    // The server runs inside the test, without a station or scanners, so the test itself decides
    // when something is published.
    ConsoleServer server;
    ConsoleSettings settings;
    // Shortens the bound for a stalled reader so that the test can wait it out. Set before Start,
    // which receives the settings.
    settings.stalledSeconds = 2;
    std::string error;
    ASSERT_TRUE(server.Start(settings, error)) << error;
    // The last colon is the one before the port, as the first belongs to "http:". stoi stops at
    // the first character that is not a digit, so a closing slash does no harm.
    const int port = std::stoi(server.Url().substr(server.Url().rfind(':') + 1));
    const std::string events = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<std::unique_ptr<HeldConnection>> streams;
    // Fills every connection the server allows. Reading a little after each request gives the
    // server time to turn that connection into a stream before the next one arrives.
    for (std::size_t i = 0; i < ConsoleLimits::kConnections; ++i) {
        streams.push_back(std::make_unique<HeldConnection>("127.0.0.1", port));
        ASSERT_TRUE(streams.back()->Send(events));
        streams.back()->Receive(50);
    }
    // No connection is free, so the first page gets in only if a stream gives way.
    for (int page = 0; page < 3; ++page)
        EXPECT_EQ(Request("127.0.0.1", port, "GET", "/api/state").status, 200) << "a page with every slot held by a stream";
    int evicted = 0;
    for (auto& stream : streams)
        evicted += (stream->Receive(20), stream->Closed());
    EXPECT_GE(evicted, 1) << "the oldest stream made room";
    // Three pages need at most three places. Fewer is fine, since a later page can use the place
    // an earlier one left.
    EXPECT_LE(evicted, 3);

    // The rest stop reading; the station goes on publishing. Each is dropped once its buffers
    // are full and the bound has passed, and the server still serves.
    for (int i = 0; i < 40; ++i) {
        // 40 messages of 64 KiB are about 2.5 MiB for each stream, meant to overfill the buffers
        // between server and reader. At 100 ms apart they take 4 seconds, twice the bound.
        server.Publish("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(64 * 1024, 'x') + "\"}");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One second more than the bound, so that even a reader that stalled at the last message has
    // run out of time.
    std::this_thread::sleep_for(std::chrono::seconds(settings.stalledSeconds + 1));
    int dropped = 0;
    for (auto& stream : streams)
        dropped += (stream->Receive(2000), stream->Closed());
    EXPECT_EQ(dropped, static_cast<int>(streams.size())) << "every frozen reader dropped";
    EXPECT_EQ(Request("127.0.0.1", port, "GET", "/api/state").status, 200);
}

// With --json, stdout is JSON alone, whatever the console prints; a token the station makes is
// never written where no person reads it (a pipe, a log): it asks for a token file instead.
TEST(ConsoleStart, StdoutHoldsJsonAloneAndAMadeTokenNeverGoesToAPipe)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    EmulatorHarness a;
    TempDir dir;
    dir.Write("k7.krn", MakeImage(3000));
    const std::string job = WriteJob(dir, "k7.krn", Sha256Sum(dir.Path() + "/k7.krn"), {a.Path()}, {"A1"});
    StationProcess station({"station", "--job", job, "--no-wait", "--json", "--serve", "127.0.0.1:0"});
    const int port = station.Port();
    ASSERT_NE(port, 0);
    // Waits for the pass so that the run has a finished record to print before it is stopped.
    WaitFor(port, [](const Json& s) { return SlotState(s, "A1") == "passed"; });
    EXPECT_EQ(station.Stop(), 130);
    // Read after the station has ended, so the output is complete.
    const std::string out = station.Out();
    std::istringstream lines(out);
    int objects = 0;
    // The loop header counts lines, and an empty line would count and fail to parse as well, so
    // stray output of any kind is caught.
    for (std::string line; std::getline(lines, line); ++objects)
        EXPECT_TRUE(Json::parse(line, nullptr, false).is_object()) << "not JSON on stdout: " << line;
    EXPECT_EQ(objects, 2) << "the record and the closing object: " << out;
    // The address still has to reach the operator, and goes to stderr to keep stdout for JSON.
    EXPECT_NE(station.Err().find("console: http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos);

    // Off the loopback a token is required and none is given. The output is captured here and not
    // shown on a terminal, so the station must end with an error instead of making up a token.
    const auto refused = RunProcess(kFlash, {"station", "--job", job, "--no-wait", "--serve", "0.0.0.0:0"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("give it with --token-file FILE"), std::string::npos) << refused.err;
    // Both outputs are searched, because a token in a printed URL would follow "token=".
    EXPECT_EQ((refused.out + refused.err).find("token="), std::string::npos) << "no token printed";
}
