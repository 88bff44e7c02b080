#include "emulator/PtyServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace emu {

namespace {

std::int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void SleepUntilNs(std::int64_t when)
{
    timespec ts{static_cast<time_t>(when / 1000000000), static_cast<long>(when % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// A sleep wakes up to a tenth of a millisecond late here; the last byte of a reply must not,
// or every exchange would pay for it. Sleep most of the way, then watch the clock.
constexpr std::int64_t kSpinNs = 300'000;
// Paced bytes leave a few at a time, each group when the one before has crossed the wire.
constexpr std::size_t kChunk = 8;
// Serving many, how early a group that does not end its reply may leave.
constexpr std::int64_t kEarlyNs = 2'000'000;

void ArriveAt(std::int64_t when)
{
    if (when - kSpinNs > NowNs())
        SleepUntilNs(when - kSpinNs);
    while (NowNs() < when) {
    }
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else if (!(w < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

}  // namespace

PtyServer::PtyServer(DeviceModel& model, LineTiming timing) : m_model(model), m_timing(timing) {}

PtyServer::~PtyServer()
{
    HangUp();
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

bool PtyServer::Open(std::string& error)
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(m_master, name, sizeof name) != 0) {
        error = "cannot name the pseudo-terminal";
        return false;
    }
    m_slavePath = name;
    m_slaveKeep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (m_slaveKeep < 0 || tcgetattr(m_slaveKeep, &tio) != 0) {
        error = "cannot open the pseudo-terminal's far end";
        return false;
    }
    cfmakeraw(&tio);  // a scanner's line: no echo, no line editing, from the first byte on
    tcsetattr(m_slaveKeep, TCSANOW, &tio);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    // Packet mode tells us when the host throws away output we have not read yet: the only
    // way to see a finish command lost at the host's close.
    int on = 1;
    m_packetMode = ioctl(m_master, TIOCPKT, &on) == 0;
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot create a pipe";
        return false;
    }
    return true;
}

namespace {

bool OpenRaw(const std::string& path, int& fd)
{
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

bool PtyServer::OpenExisting(const std::string& path, std::string& error)
{
    m_existing = true;
    m_slavePath = path;
    if (!OpenRaw(path, m_master)) {
        error = "cannot open " + path + " as a raw terminal: " + std::strerror(errno);
        return false;
    }
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot create a pipe";
        return false;
    }
    return true;
}

bool PtyServer::Reopen()
{
    ::close(m_master);
    m_master = -1;
    for (;;) {
        pollfd wake{m_wake[0], POLLIN, 0};
        if (poll(&wake, 1, 100) > 0)
            return false;
        int fd = -1;
        if (OpenRaw(m_slavePath, fd)) {
            m_master = fd;
            return true;
        }
        if (fd >= 0)
            ::close(fd);
    }
}

void PtyServer::Stop()
{
    if (m_wake[1] >= 0) {
        const char c = 'x';
        [[maybe_unused]] ssize_t w = ::write(m_wake[1], &c, 1);
    }
}

void PtyServer::HangUp()
{
    if (m_slaveKeep >= 0)
        ::close(m_slaveKeep);
    if (m_master >= 0)
        ::close(m_master);
    m_slaveKeep = m_master = -1;
}

std::int64_t PtyServer::ReplyStart(const Response& response) const
{
    std::int64_t start = std::max(NowNs(), m_rxWireEnd);
    if (response.programmed)
        start += std::int64_t{m_timing.writeMs} * 1000000;
    // A bridge's latency timer holds back a reply too short to fill its USB packet.
    if (m_timing.latencyMs && response.bytes.size() < 62)
        start += std::int64_t{m_timing.latencyMs} * 1000000;
    // Each byte leaves when the one before it has crossed the wire.
    return ByteNs() ? std::max(start, m_txWireEnd) : start;
}

void PtyServer::ReplyLeft()
{
    m_lastReplyEnd = m_lastReplyLeft = NowNs();
    if (ByteNs())
        m_lateness.push_back(static_cast<double>(m_lastReplyEnd - m_txWireEnd) / 1000.0);
}

void PtyServer::Send(const Response& response)
{
    const auto& bytes = response.bytes;
    if (bytes.empty())
        return;
    const std::int64_t byteNs = ByteNs();
    const std::int64_t start = ReplyStart(response);
    if (byteNs)
        m_txWireEnd = start + static_cast<std::int64_t>(bytes.size()) * byteNs;
    if (m_queued) {
        // Serving many: nothing waits here; WriteDue sends it on time.
        m_out.push_back({bytes, start, 0});
        return;
    }
    if (byteNs == 0) {
        if (start > NowNs())
            ArriveAt(start);
        WriteAll(m_master, bytes.data(), bytes.size());
    } else {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const std::size_t upTo = std::min(bytes.size(), sent + kChunk);
            const std::int64_t due = start + static_cast<std::int64_t>(upTo) * byteNs;
            if (upTo == bytes.size())
                ArriveAt(due);
            else
                SleepUntilNs(due);
            WriteAll(m_master, bytes.data() + sent, upTo - sent);
            sent = upTo;
        }
    }
    ReplyLeft();
}

std::int64_t PtyServer::NextDue() const
{
    if (m_out.empty())
        return -1;
    const Pending& p = m_out.front();
    const std::int64_t byteNs = ByteNs();
    return byteNs ? p.start + static_cast<std::int64_t>(std::min(p.bytes.size(), p.sent + kChunk)) * byteNs : p.start;
}

bool PtyServer::NextEndsReply() const
{
    return !m_out.empty() && (!ByteNs() || m_out.front().sent + kChunk >= m_out.front().bytes.size());
}

void PtyServer::WriteDue(std::int64_t now)
{
    const std::int64_t byteNs = ByteNs();
    // A reply's bytes before its last group may leave up to kEarlyNs early: one wake-up then
    // serves every line, not one line each, and the exchange still ends on time.
    while (!m_out.empty() && (NextDue() <= now || (!NextEndsReply() && NextDue() <= now + kEarlyNs))) {
        Pending& p = m_out.front();
        const std::size_t upTo = byteNs ? std::min(p.bytes.size(), p.sent + kChunk) : p.bytes.size();
        WriteAll(m_master, p.bytes.data() + p.sent, upTo - p.sent);
        p.sent = upTo;
        if (p.sent < p.bytes.size())
            continue;
        m_out.pop_front();
        ReplyLeft();
    }
    if (m_out.empty() && m_finishQueued) {
        m_finishQueued = false;
        m_done = true;
        m_end = ServeEnd::Finished;
    }
}

bool PtyServer::Step(short revents, bool stopping, bool exitAfterFinish, bool strict)
{
    std::uint8_t buf[4096];
    ssize_t got = (revents & POLLIN) ? ::read(m_master, buf, sizeof buf) : 0;
    const std::uint8_t* data = buf;
    if (m_packetMode && got > 0) {
        // A status byte comes alone (data may wait behind it, also when stopping); data
        // comes behind a zero byte.
        if (buf[0] != TIOCPKT_DATA) {
            if (buf[0] & TIOCPKT_FLUSHWRITE)
                m_model.CountOutputDiscarded();
            return true;
        }
        ++data;
        --got;
    }
    if (got <= 0) {
        if (stopping)
            return false;
        // A terminal of our own hung up by its far side is dead: open it again.
        const bool hungUp = (revents & (POLLHUP | POLLERR | POLLNVAL)) || (revents & POLLIN);
        if (m_existing && hungUp && !Reopen())
            return false;
        return true;
    }
    const std::int64_t now = NowNs();
    if (m_firstRx < 0)
        m_firstRx = now;
    if (m_lastReplyEnd >= 0 && m_model.BetweenPackets()) {
        m_turnarounds.push_back(static_cast<double>(now - m_lastReplyEnd) / 1000.0);
        m_lastReplyEnd = -1;
    }
    m_rxWireEnd = std::max(m_rxWireEnd, now) + static_cast<std::int64_t>(got) * ByteNs();

    std::size_t at = 0;
    while (at < static_cast<std::size_t>(got)) {
        bool complete = false;
        Response response;
        const long violationsBefore = m_model.Stats().violations;
        at += m_model.Feed(data + at, static_cast<std::size_t>(got) - at, complete, response);
        if (strict && m_model.Stats().violations != violationsBefore) {
            m_end = ServeEnd::Violation;
            return false;
        }
        if (!complete)
            continue;
        if (response.hangUp) {
            HangUp();
            m_end = ServeEnd::HungUp;
            return false;
        }
        Send(response);
        m_model.CountSent(response.bytes.size());
        if (response.finish && exitAfterFinish) {
            if (!m_queued) {
                m_end = ServeEnd::Finished;
                return false;
            }
            m_finishQueued = true;  // done once the reply has left
            break;
        }
    }
    return !stopping;
}

ServeEnd PtyServer::Serve(bool exitAfterFinish, bool strict)
{
    // Paced bytes leave on time only if our sleeps end on time: no timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const std::int64_t begin = NowNs();
    m_turnarounds.reserve(1 << 16);
    m_lateness.reserve(1 << 16);
    m_end = ServeEnd::Stopped;
    for (;;) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            m_end = ServeEnd::Error;
            break;
        }
        // Asked to stop: what the host already sent (its finish, say) is still taken in.
        if (!Step(fds[0].revents, fds[1].revents & POLLIN, exitAfterFinish, strict))
            break;
    }
    m_serveSeconds = static_cast<double>(NowNs() - begin) / 1e9;
    return m_end;
}

void ServeMany(const std::vector<PtyServer*>& servers, bool exitAfterFinish, bool strict)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const std::int64_t begin = NowNs();
    for (PtyServer* s : servers) {
        s->m_queued = true;
        s->m_end = ServeEnd::Stopped;
        s->m_turnarounds.reserve(1 << 14);
        s->m_lateness.reserve(1 << 14);
    }
    std::vector<pollfd> fds(servers.size() + 1);
    bool stopping = false;
    while (!stopping) {
        // When to look again: when a reply's last bytes are nearly due, to watch the clock from
        // there, for they end the exchange; the bytes before them may leave a little late. Spinning
        // for every group instead would keep a core busy, and the host under test would lack it.
        std::int64_t next = -1;
        std::size_t serving = 0;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            PtyServer& s = *servers[i];
            fds[i] = {s.m_done ? -1 : s.m_master, POLLIN, 0};
            serving += !s.m_done;
            std::int64_t due = s.NextDue();
            if (due >= 0 && s.NextEndsReply())
                due -= kSpinNs;
            if (due >= 0 && (next < 0 || due < next))
                next = due;
        }
        if (serving == 0)
            break;
        fds.back() = {servers.front()->m_wake[0], POLLIN, 0};
        // Input is taken all along: one scanner's reply must not hold up another's.
        timespec wait{};
        const std::int64_t left = next < 0 ? -1 : next - NowNs();
        if (left > 0)
            wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        if (ppoll(fds.data(), fds.size(), left < 0 && next < 0 ? nullptr : &wait, nullptr) < 0 && errno != EINTR)
            break;
        stopping = fds.back().revents & POLLIN;
        for (std::size_t i = 0; i < servers.size(); ++i)
            if (fds[i].fd >= 0 && (fds[i].revents || stopping) && !servers[i]->Step(fds[i].revents, stopping, exitAfterFinish, strict))
                servers[i]->m_done = true;
        const std::int64_t now = NowNs();
        for (PtyServer* s : servers)
            if (!s->m_done || s->NextDue() >= 0)
                s->WriteDue(now);
    }
    for (PtyServer* s : servers)
        s->m_serveSeconds = static_cast<double>(NowNs() - begin) / 1e9;
}

}  // namespace emu
