#pragma once
// The scanner emulator on a pseudo-terminal in a thread of the test process: tests open
// its path with the real serial link.
#include "emulator/PtyServer.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

class EmulatorHarness {
public:
    explicit EmulatorHarness(emu::DeviceConfig config = {}, emu::FaultPlan plan = emu::FaultPlan(),
                             emu::LineTiming timing = {});
    ~EmulatorHarness();

    const std::string& Path() const { return m_server->SlavePath(); }
    // Makes this emulator port 1 of the process's port table.
    void MakePortOne() const;
    // Stops serving; the model may be inspected afterwards.
    emu::DeviceModel& Stop();
    emu::ServeEnd End() const { return m_end; }
    emu::PtyServer& Server() { return *m_server; }

private:
    std::unique_ptr<emu::DeviceModel> m_model;
    std::unique_ptr<emu::PtyServer> m_server;
    std::thread m_thread;
    emu::ServeEnd m_end = emu::ServeEnd::Stopped;
};

// A bare pseudo-terminal: the test plays the device by writing to the master side.
class RawPty {
public:
    RawPty();
    ~RawPty();
    const std::string& Path() const { return m_path; }
    void MakePortOne() const;
    void Write(const std::string& hex);  // "AA F6 00 00 A0"
    // As much of data as the terminal takes within waitMs; never blocks longer.
    std::size_t WriteSome(const std::uint8_t* data, std::size_t n, int waitMs);
    std::string ReadAvailable(int waitMs = 50);  // what the host sent, as hex
    void CloseMaster();

private:
    int m_master = -1;
    int m_slaveKeep = -1;
    std::string m_path;
};

// A device that streams bytes which never form a reply (another device on the port, a scanner
// not in upgrade mode), about bytesPerSecond of them, until destroyed.
class ChatteringDevice {
public:
    explicit ChatteringDevice(unsigned bytesPerSecond);
    ~ChatteringDevice();
    const std::string& Path() const { return m_pty.Path(); }

private:
    RawPty m_pty;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A fault plan from rules as written on the emulator's command line.
emu::FaultPlan PlanOf(const std::vector<std::string>& rules, std::uint64_t seed = 7);

std::string Hex(const std::uint8_t* data, std::size_t n);
std::vector<std::uint8_t> FromHex(const std::string& hex);
