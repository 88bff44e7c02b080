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

// Runs program with args, capturing both streams. interruptAfterMs >= 0 sends SIGINT then;
// killAfterMs >= 0 sends SIGKILL then, as to a program that hangs.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, int interruptAfterMs = -1,
                         int killAfterMs = -1);
