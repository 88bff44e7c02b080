#pragma once
// A child process with its three standard streams on pipes: lines of its stdout and stderr
// arrive on threads of ours, we write to its stdin, and it runs in a process group of its
// own so that a Ctrl-C at the terminal reaches only us.
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ChildEnd {
    int exit = -1;        // exit status; 128 + signal when a signal ended it
    int signal = 0;       // that signal, 0 when it exited
    double cpuSeconds = 0;
    double maxRssMb = 0;  // peak resident memory; 0 where the system does not tell
};

class ChildProcess {
public:
    // A line of output: fromStderr tells the stream; an empty optional-like call with
    // eof=true follows the last line of each stream.
    using LineHandler = std::function<void(bool fromStderr, std::string line, bool eof)>;

    ChildProcess();
    ~ChildProcess();  // kills a child still running and waits for it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False with the reason when it cannot start.
    bool Start(const std::string& program, const std::vector<std::string>& args, LineHandler onLine, std::string& error);
    void WriteLine(const std::string& line);  // to its stdin; ignored once it has gone
    void CloseInput();
    void Kill();
    ChildEnd Wait();  // once both output streams have ended
    bool Started() const;

private:
    friend void KillAllChildren();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Kills every child still running: the last word of a user who will not wait.
void KillAllChildren();

// The running program's own executable, to start more of itself.
std::string SelfExecutable();
