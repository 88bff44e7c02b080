#pragma once
#include <string>
#include <vector>

struct ProcessResult {
    int exit = -1;    // exit status, or 128 + signal
    int signal = 0;   // the signal that ended it, 0 if it exited
    bool timedOut = false;  // killed after killAfterMs
    std::string out;
    std::string err;
};

// A signal for the child, sent afterMs after the one before it (the first: after the start),
// counted from when the file onceExists appears if one is named.
struct TimedSignal {
    int signal;
    int afterMs = 0;
    std::string onceExists;
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<TimedSignal>& signals, int killAfterMs = -1);

// Runs program with args, capturing both streams. interruptAfterMs >= 0 sends SIGINT then;
// killAfterMs >= 0 sends SIGKILL then, as to a program that hangs.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, int interruptAfterMs = -1,
                         int killAfterMs = -1);
