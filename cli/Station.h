#pragma once
// station: many scanners upgraded at once, one child process each.
#include "cli/ProgressLine.h"

#include <string>
#include <vector>

struct StationOptions {
    std::vector<std::string> ports;  // -p, each as the other commands take it
    std::string match;               // usb:VID:PID[:SERIAL]
    bool watch = false;
    std::string log;
    std::string file;
    std::string kind;
    bool json = false;
    bool noWait = false;
    int stallSeconds = 60;
};

int RunStation(const StationOptions& options);
