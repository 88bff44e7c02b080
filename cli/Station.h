#pragma once
// station: many scanners upgraded at once, one child process each.
#include "cli/ChildProcess.h"
#include "cli/ProgressLine.h"

#include <chrono>
#include <map>
#include <memory>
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

// One upgrade of one scanner, from the start of its child to the record of its end.
struct ScannerRun {
    using Clock = std::chrono::steady_clock;

    std::string device;    // what its child opens
    std::string port;      // how the operator names it: /dev/ttyACM0, COM3
    std::string slot;      // the USB port it is plugged into ("1-1.3"); empty when not USB
    std::string serial;    // its USB serial number
    std::string started;   // UTC, ISO 8601
    Clock::time_point start = Clock::now();
    Clock::time_point lastWord = Clock::now();

    // Under way.
    std::string phase = "starting";
    long long done = 0, total = 0;
    PhaseClock clock;
    int lastTenth = -1;  // for one line per tenth when not on a terminal

    // Its end.
    bool ended = false;
    std::map<std::string, std::string> result;  // the child's closing JSON object
    std::string errors;                      // what it said on stderr of why it ended
    std::string message;                        // the message window's text
    bool hung = false;                          // stopped by us for saying nothing too long
    ChildEnd end;
    std::string outcome, reason;
    int exit = -1;
    double seconds = 0;

    std::unique_ptr<ChildProcess> child;
    int streamsOpen = 2;
    bool stopSent = false;

    bool Succeeded() const { return ended && exit == 0; }
    std::string Name() const;  // "1-1.3 /dev/ttyUSB0", or the port alone
};
