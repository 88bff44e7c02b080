#pragma once
// station: many scanners upgraded at once, one child process each.
#include <string>
#include <vector>

struct StationOptions {
    std::vector<std::string> ports;  // -p, each as the other commands take it
    std::string match;               // usb:VID:PID[:SERIAL]
    bool watch = false;
    std::string log;
    std::string csv;
    std::string file;
    std::string kind;
    std::string job;                 // the engineer's release: file, hash, scanners, labels
    std::string operatorName;
    bool json = false;
    bool noWait = false;
    bool learnSlots = false;
    int stallSeconds = 60;
    std::string serve;               // [ADDR:]PORT of the console; empty for none
    std::string publicUrl;           // the console's address as the plant's browsers reach it
    std::string tokenFile;
    std::string engineerTokenFile;   // the engineer's token: the page may also change the release
    std::string releases;            // where the images of jobs posted to the console are
    std::string journal;             // empty: the station's file in the user's state folder
    std::string trust;               // minisign public keys: only a job signed by one of them runs
    std::string mqtt, topic, mqttAuth, mqttCa;
};

int RunStation(StationOptions options);
// --learn-slots: each scanner's location as it is plugged in, then a job's slots object.
int RunLearnSlots(const StationOptions& options);
