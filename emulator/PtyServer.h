#pragma once
// Serves a DeviceModel on a pseudo-terminal, optionally paced like a real 8N1 line.
#include "emulator/DeviceModel.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace emu {

struct LineTiming {
    unsigned baud = 0;        // 0: unpaced
    unsigned writeMs = 0;     // time to program a block
    unsigned latencyMs = 0;   // USB bridge latency timer: short replies wait this long
};

enum class ServeEnd { Stopped, Finished, HungUp, Violation, Error };

class PtyServer;
// Serves every one of servers from this one thread (poll, and nothing that waits on one
// scanner's line), until each has ended or Stop() is called on the first.
void ServeMany(const std::vector<PtyServer*>& servers, bool exitAfterFinish, bool strict);

class PtyServer {
public:
    PtyServer(DeviceModel& model, LineTiming timing);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    bool Open(std::string& error);
    // Serves an existing terminal instead (a USB gadget's /dev/ttyGS0, say): raw, and opened
    // again whenever the far side hangs it up, as a scanner's own port comes back on replug.
    bool OpenExisting(const std::string& path, std::string& error);
    const std::string& SlavePath() const { return m_slavePath; }

    // Serves until Stop(), a hang-up fault, the finish command (with exitAfterFinish) or a
    // violation (with strict).
    ServeEnd Serve(bool exitAfterFinish, bool strict);
    // Safe from any thread and from a signal handler.
    void Stop();

    // Gaps between the last byte of a reply and the first byte of the next packet, in µs.
    const std::vector<double>& TurnaroundsUs() const { return m_turnarounds; }
    // Paced replies: how late each last byte left against the line's schedule, in µs.
    const std::vector<double>& LatenessUs() const { return m_lateness; }
    double ServeSeconds() const { return m_serveSeconds; }
    // From the first byte taken in to the last reply's last byte; 0 before any exchange.
    double ActiveSeconds() const { return m_firstRx < 0 || m_lastReplyLeft < 0 ? 0 : static_cast<double>(m_lastReplyLeft - m_firstRx) / 1e9; }
    // How serving ended (once Serve or ServeMany returned).
    ServeEnd EndedAs() const { return m_end; }

private:
    friend void ServeMany(const std::vector<PtyServer*>& servers, bool exitAfterFinish, bool strict);
    struct Pending {
        std::vector<std::uint8_t> bytes;
        std::int64_t start;  // when its first byte may leave (steady ns)
        std::size_t sent;
    };

    // Takes in what poll reported on the line; false once serving this scanner is over.
    bool Step(short revents, bool stopping, bool exitAfterFinish, bool strict);
    std::int64_t ByteNs() const { return m_timing.baud ? 10'000'000'000LL / m_timing.baud : 0; }
    std::int64_t ReplyStart(const Response& response) const;
    void ReplyLeft();
    // Serving many: when the next queued bytes are due (-1: none), and sending those due by now.
    std::int64_t NextDue() const;
    bool NextEndsReply() const;  // the next bytes due are a reply's last
    void WriteDue(std::int64_t now);
    void Send(const Response& response);
    void HangUp();
    bool Reopen();  // after a hang-up of an existing terminal; false when asked to stop

    DeviceModel& m_model;
    LineTiming m_timing;
    int m_master = -1;
    int m_slaveKeep = -1;  // keeps the line up between the host's opens
    int m_wake[2] = {-1, -1};
    std::string m_slavePath;
    bool m_existing = false;
    bool m_packetMode = false;
    std::vector<double> m_turnarounds;
    std::vector<double> m_lateness;
    double m_serveSeconds = 0;
    // Line model, in ns of the steady clock: when the host's bytes have crossed the wire,
    // and when our own last byte will have.
    std::int64_t m_rxWireEnd = 0;
    std::int64_t m_txWireEnd = 0;
    std::int64_t m_lastReplyEnd = -1;  // until the next packet's first byte is timed
    std::int64_t m_firstRx = -1;
    std::int64_t m_lastReplyLeft = -1;
    ServeEnd m_end = ServeEnd::Stopped;
    bool m_queued = false;  // replies queued for ServeMany instead of sent at once
    std::deque<Pending> m_out;
    bool m_finishQueued = false;
    bool m_done = false;
};

}  // namespace emu
