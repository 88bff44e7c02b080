/*
 * Gives tests three devices to open by path: an emulator served from its own thread, a bare
 * pseudo-terminal driven by hand, and a thread that writes noise into such a terminal. Each thread
 * is joined before the objects it uses are destroyed. Bytes pass between tests and the bare
 * terminal as hex text, which Hex and FromHex convert.
 */
#include "tests/support/EmulatorHarness.h"

#include "link/PortNames.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

// The server works on the model by reference, so the model is made first and, as the earlier
// member, destroyed last.
EmulatorHarness::EmulatorHarness(emu::DeviceConfig config, emu::FaultPlan plan, emu::LineTiming timing)
    : m_model(std::make_unique<emu::DeviceModel>(config, std::move(plan))),
      m_server(std::make_unique<emu::PtyServer>(*m_model, timing))
{
    std::string error;
    // Opening happens here, not in the thread, so a failure reaches the test as an exception and
    // the thread starts only on an opened server.
    if (!m_server->Open(error))
        throw std::runtime_error(error);
    m_thread = std::thread([this] { m_end = m_server->Serve(false, false); });
}

EmulatorHarness::~EmulatorHarness() { Stop(); }

void EmulatorHarness::MakePortOne() const { SetPortTable({{Path(), "emulator", Path()}}); }

// The join makes it sound to read the model and m_end, which the serving thread writes as it
// finishes. A second call, such as the destructor's after a test's own, finds nothing to join and
// just returns the model.
emu::DeviceModel& EmulatorHarness::Stop()
{
    if (m_thread.joinable()) {
        m_server->Stop();
        m_thread.join();
    }
    return *m_model;
}

RawPty::RawPty()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    m_path = ptsname(m_master);
    // Holding the slave side open keeps the terminal from hanging up on the master while no test
    // has the path open.
    m_slaveKeep = ::open(m_path.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(m_slaveKeep, &tio);
    // Raw mode stops the terminal from echoing bytes back or translating line ends and control
    // characters.
    cfmakeraw(&tio);
    tcsetattr(m_slaveKeep, TCSANOW, &tio);
}

RawPty::~RawPty()
{
    CloseMaster();
}

void RawPty::MakePortOne() const { SetPortTable({{m_path, "raw pty", m_path}}); }

void RawPty::Write(const std::string& hex)
{
    const auto bytes = FromHex(hex);
    if (!bytes.empty() && ::write(m_master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("short write to pty");
}

std::size_t RawPty::WriteSome(const std::uint8_t* data, std::size_t n, int waitMs)
{
    pollfd p{m_master, POLLOUT, 0};
    if (poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLOUT))
        return 0;
    const int flags = fcntl(m_master, F_GETFL);
    // Poll promises room for some bytes, not for n, so a blocking write could still hang here. The
    // old flags are put back for Write, which relies on blocking.
    fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
    const ssize_t w = ::write(m_master, data, n);
    fcntl(m_master, F_SETFL, flags);
    return w > 0 ? static_cast<std::size_t>(w) : 0;
}

ChatteringDevice::ChatteringDevice(unsigned bytesPerSecond)
{
    m_thread = std::thread([this, bytesPerSecond] {
        // The fixed seed gives the same byte stream on each run.
        std::mt19937 random(7);
        // One chunk goes out about every 10 ms: 5000 bytes a second makes chunks of 50, and rates
        // under 100 still send one byte.
        std::vector<std::uint8_t> chunk(std::max(1u, bytesPerSecond / 100));
        while (!m_stop) {
            // Never the reply marker: every frame it seems to start is someone else's.
            for (auto& b : chunk)
                do
                    b = static_cast<std::uint8_t>(random());
                while (b == 0xAA);
            m_pty.WriteSome(chunk.data(), chunk.size(), 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

ChatteringDevice::~ChatteringDevice()
{
    // The flag must be set before the join, or the loop would never end; m_pty closes only after
    // this body, when the thread is gone.
    m_stop = true;
    m_thread.join();
}

std::string RawPty::ReadAvailable(int waitMs)
{
    std::string out;
    std::uint8_t buf[4096];
    pollfd p{m_master, POLLIN, 0};
    while (poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
            break;
        out += (out.empty() ? "" : " ") + Hex(buf, static_cast<std::size_t>(n));
        // The full wait applies to the first bytes only; after that a 5 ms silence ends the read.
        waitMs = 5;
    }
    return out;
}

void RawPty::CloseMaster()
{
    if (m_slaveKeep >= 0)
        ::close(m_slaveKeep);
    if (m_master >= 0)
        ::close(m_master);
    // The -1 marks both as closed, so the destructor can follow an explicit call without closing a
    // reused descriptor.
    m_slaveKeep = m_master = -1;
}

emu::FaultPlan PlanOf(const std::vector<std::string>& rules, std::uint64_t seed)
{
    emu::FaultPlan plan(seed);
    for (const std::string& text : rules) {
        emu::FaultRule rule{};
        std::string error;
        // The first rule that fails to parse throws, so no partial plan is returned.
        if (!emu::ParseFaultRule(text, rule, error))
            throw std::runtime_error(error);
        plan.Add(rule);
    }
    return plan;
}

std::string Hex(const std::uint8_t* data, std::size_t n)
{
    std::string out;
    // Room for a space, two digits and the terminating zero.
    char byte[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", data[i]);
        out += byte;
    }
    return out;
}

std::vector<std::uint8_t> FromHex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    unsigned value = 0;
    int digits = 0;
    for (char c : hex) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Anything but a hex digit is skipped, even between the two digits of a byte: "F6" and "F
        // 6" both give 15 * 16 + 6 = 246. A last digit without a partner is dropped.
        if (d < 0) continue;
        value = value * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            bytes.push_back(static_cast<std::uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return bytes;
}
