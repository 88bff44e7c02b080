#pragma once
// kelmo_flash run as a process, its stdout and stderr read as they come.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StationProcess {
public:
    explicit StationProcess(const std::vector<std::string>& args, const std::string& program = KelmoFlashPath());
    ~StationProcess();  // kills it if it still runs

    // The console's port, from the line it prints at start (on stdout, or on stderr with
    // --json); 0 when none came.
    int Port(std::string* url = nullptr);
    // Waits up to timeout for what it wrote so far (stdout, stderr) to satisfy done.
    bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
    int Stop(int signal = SIGTERM);
    // Waits for it to end by itself (up to timeout, then kills it): its exit status.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));
    // Once stopped: all it wrote.
    std::string Out();
    std::string Err();
    pid_t Pid() const { return m_pid; }

    static const std::string& KelmoFlashPath();

private:
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = -1;
    std::vector<std::thread> m_readers;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_out, m_err;
};
