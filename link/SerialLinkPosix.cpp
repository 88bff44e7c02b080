#include "link/SerialLink.h"

#include "link/CloseDraining.h"
#include "link/LinkState.h"
#include "link/PortNames.h"
#include "platform/Tick.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int INVALID_HANDLE_VALUE = -1;

// The one open port of the process.
int g_hComPort = INVALID_HANDLE_VALUE;
// Its device node as opened. A USB device pulled out may give no hang-up at all (cdc_acm):
// its node going away is then the only sign, and once seen the link is dead for good.
std::string g_nodePath;
dev_t g_nodeDevice = 0;
bool g_bNodeGone = false;
// How long a wait goes before it looks at the node again.
constexpr int kNodeCheckMs = 100;

// A look at the node when a wait timed out, and at least every kNodeCheckMs besides: a pulled
// cdc_acm device may keep poll() answering at once while read and write make no progress, and
// only the node going away tells.
struct NodeWatch {
    DWORD lastLook = GetTickCount();
    bool Due(int pollResult)
    {
        if (pollResult != 0 && GetTickCount() - lastLook < static_cast<DWORD>(kNodeCheckMs))
            return false;
        lastLook = GetTickCount();
        return true;
    }
};

bool NodeGone()
{
    if (!g_bNodeGone) {
        struct stat st {};
        g_bNodeGone = ::stat(g_nodePath.c_str(), &st) != 0 ? errno == ENOENT || errno == ENODEV || errno == ENXIO
                                                          : st.st_rdev != g_nodeDevice;
    }
    return g_bNodeGone;
}
// Input taken from the driver but not yet asked for: a reply's fields are read one by one,
// and one system call for all of them is much cheaper than one each.
std::uint8_t g_ahead[4096];
std::size_t g_aheadBegin = 0;
std::size_t g_aheadEnd = 0;

std::size_t TakeAhead(std::uint8_t* dest, std::size_t n)
{
    const std::size_t k = std::min(n, g_aheadEnd - g_aheadBegin);
    std::memcpy(dest, g_ahead + g_aheadBegin, k);
    g_aheadBegin += k;
    if (g_aheadBegin == g_aheadEnd)
        g_aheadBegin = g_aheadEnd = 0;
    return k;
}

std::int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A long reply trickles in at the line's pace, a few bytes per USB packet. Waking for each
// piece costs far more than the piece; once two pieces have shown the pace, sleep through
// three quarters of what the rest needs at that pace and take it in a few reads. The last
// millisecond is left to poll, so the end of a reply is seen as soon as it comes.
class TrickleNap {
public:
    // count bytes of want are in; returns how long to sleep before reading again.
    std::int64_t After(std::size_t count, std::size_t want)
    {
        const std::int64_t now = NowNs();
        if (m_firstAt < 0) {
            m_firstAt = now;
            m_firstCount = count;
            return 0;
        }
        if (count <= m_firstCount || now <= m_firstAt)
            return 0;
        const double nsPerByte = static_cast<double>(now - m_firstAt) / static_cast<double>(count - m_firstCount);
        const auto nap = static_cast<std::int64_t>(nsPerByte * static_cast<double>(want - count) * 3 / 4);
        return nap < kMinNapNs ? 0 : std::min(nap, kMaxNapNs);
    }

private:
    static constexpr std::int64_t kMinNapNs = 1'000'000;
    static constexpr std::int64_t kMaxNapNs = 40'000'000;
    std::int64_t m_firstAt = -1;
    std::size_t m_firstCount = 0;
};

constexpr int kQuietMs = 5;         // line silence that ends a drop of stale input
constexpr int kDropLimitMs = 200;   // a device that never stops talking cannot hold us

bool Configure(int fd)
{
    // Set once here and never again: on a USB adapter every tcsetattr is a control transfer
    // to the device, which the read path cannot afford.
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // VMIN 1 with O_NONBLOCK: "no data" is EAGAIN, so a read of 0 can only mean hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

void ModemLinesOff(int fd)
{
    // A pseudo-terminal has no modem lines (ENOTTY); that is no reason to refuse it.
    int bits = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIC, &bits);
}

void AskLowLatency(int fd)
{
    // USB bridges otherwise hold short replies back for their latency timer.
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &ss);
    }
}

// The descriptor as CloseDraining sees it.
struct ClosingPort {
    int fd;
    long QueuedOutput()
    {
        int queued = 0;
        return ioctl(fd, TIOCOUTQ, &queued) == 0 && !NodeGone() ? queued : -1;
    }
    // The kernel's own close waits for the line to finish (closing_wait) on every tty driver.
    void WaitSent() {}
    void DiscardOutput() { tcflush(fd, TCOFLUSH); }
    void DropInput() { tcflush(fd, TCIFLUSH); }
    void Release()
    {
        (void)ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
    std::uint32_t Now() { return GetTickCount(); }
    void Nap() { Sleep(1); }
};

}  // namespace

bool CSerialLink::IsOpen() { return g_hComPort != INVALID_HANDLE_VALUE; }

bool CSerialLink::Open(int port)
{
    Close();
    const std::string path = PortDevicePath(port);
    if (path.empty()) {
        linkstate::lastOpenError = ENOENT;
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        linkstate::lastOpenError = errno;
        return false;
    }
    // Exclusive use: TIOCEXCL keeps other programs out, but not root, so take a lock as well.
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        linkstate::lastOpenError = isatty(fd) ? EBUSY : ENOTTY;
        ::close(fd);
        return false;
    }
    (void)ioctl(fd, TIOCEXCL);
    // A port left at someone else's speed or framing would only garble the upgrade.
    if (!Configure(fd)) {
        linkstate::lastOpenError = errno != 0 ? errno : EIO;
        ::close(fd);
        return false;
    }
    ModemLinesOff(fd);
    AskLowLatency(fd);
    tcflush(fd, TCIOFLUSH);
    g_aheadBegin = g_aheadEnd = 0;
    struct stat st {};
    g_nodeDevice = ::fstat(fd, &st) == 0 ? st.st_rdev : 0;
    g_nodePath = path;
    g_bNodeGone = false;
    g_hComPort = fd;
    linkstate::lastOpenError = 0;
    return true;
}

void CSerialLink::Close()
{
    if (g_hComPort == INVALID_HANDLE_VALUE)
        return;
    // Not for ever: a device that stopped reading would hold the operator's Quit with it.
    ClosingPort port{g_hComPort};
    CloseDraining(port, kWriteTimeoutMs);
    g_aheadBegin = g_aheadEnd = 0;
    g_hComPort = INVALID_HANDLE_VALUE;
}

bool CSerialLink::Write(const std::uint8_t* data, std::int16_t n)
{
    if (g_hComPort == INVALID_HANDLE_VALUE || n <= 0 || g_bNodeGone)
        return false;
    const auto total = static_cast<std::size_t>(n);
    const DWORD start = GetTickCount();
    DWORD progressAt = start;
    std::size_t done = 0;
    NodeWatch node;
    while (done < total) {
        const ssize_t w = ::write(g_hComPort, data + done, total - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            progressAt = GetTickCount();
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            break;
        // No progress: the line's pace for what is left, from the last byte that went.
        const DWORD now = GetTickCount();
        const auto idle = static_cast<int>(now - progressAt), elapsed = static_cast<int>(now - start);
        const int allowance = WriteAllowanceMs(total - done);
        if (idle >= allowance || elapsed >= kWriteTimeoutMs)
            break;
        pollfd p{g_hComPort, POLLOUT, 0};
        const int pr = poll(&p, 1, std::min({allowance - idle, kWriteTimeoutMs - elapsed, kNodeCheckMs}));
        if (pr > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            break;
        if (node.Due(pr) && NodeGone())
            break;
    }
    linkstate::Tap(true, data, done);
    return done == total;
}

std::int16_t CSerialLink::Read(std::uint8_t* buffer, std::int16_t n)
{
    if (g_hComPort == INVALID_HANDLE_VALUE || n <= 0 || g_bNodeGone)
        return 0;
    const auto want = static_cast<std::size_t>(n);
    std::size_t count = TakeAhead(buffer, want);
    const DWORD start = GetTickCount();
    TrickleNap trickle;
    NodeWatch node;
    while (count < want) {
        // Whatever has come is taken first, also once the deadline has passed.
        const ssize_t r = ::read(g_hComPort, g_ahead, sizeof g_ahead);
        if (r > 0) {
            g_aheadEnd = static_cast<std::size_t>(r);
            count += TakeAhead(buffer + count, want - count);
            if (count < want) {
                const std::int64_t left = (std::int64_t{m_nReadTimeoutMs} - (GetTickCount() - start)) * 1'000'000;
                if (const std::int64_t nap = std::min(trickle.After(count, want), left); nap > 0) {
                    const timespec ts{0, static_cast<long>(nap)};
                    nanosleep(&ts, nullptr);
                }
            }
            continue;
        }
        if (r == 0)  // hang-up: nothing more will ever come
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)  // EIO and friends: the device is gone
            break;
        // Unsigned difference: a wrap of the tick counter neither ends nor stretches a read.
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed > static_cast<DWORD>(m_nReadTimeoutMs))
            break;
        pollfd p{g_hComPort, POLLIN, 0};
        const int pr = poll(&p, 1, std::min(static_cast<int>(m_nReadTimeoutMs - static_cast<int>(elapsed)) + 1, kNodeCheckMs));
        if (pr < 0 && errno != EINTR)
            break;
        if (node.Due(pr) && NodeGone())
            break;
        if (pr > 0 && !(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            break;
    }
    linkstate::Tap(false, buffer, count);
    return static_cast<std::int16_t>(count);
}

void CSerialLink::DropPendingInput()
{
    if (g_hComPort == INVALID_HANDLE_VALUE)
        return;
    std::uint8_t scratch[512];
    linkstate::Tap(false, g_ahead + g_aheadBegin, g_aheadEnd - g_aheadBegin);
    g_aheadBegin = g_aheadEnd = 0;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < static_cast<DWORD>(kDropLimitMs)) {
        pollfd p{g_hComPort, POLLIN, 0};
        if (poll(&p, 1, kQuietMs) <= 0 || !(p.revents & POLLIN))
            break;
        const ssize_t r = ::read(g_hComPort, scratch, sizeof scratch);
        if (r <= 0)
            break;
        linkstate::Tap(false, scratch, static_cast<std::size_t>(r));
    }
}
