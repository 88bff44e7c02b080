#pragma once
#include <string>
#include <vector>

struct ProcessResult {
    int exit = -1;    // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs program with args, capturing both streams. interruptAfterMs >= 0 sends SIGINT then.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, int interruptAfterMs = -1);
