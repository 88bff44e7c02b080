#pragma once
// The engineer's release, as a station takes it: which file with which SHA-256, for which
// scanners, on which bench with which labels, and how often a failed scanner is tried again.
#include <map>
#include <string>
#include <vector>

struct Job {
    std::string path;     // the job file itself
    std::string sha256;   // of the job file: the record names exactly this job
    std::string release;
    std::string file;     // absolute: relative to the job file's folder
    std::string fileSha256;
    std::string kind;     // sof, dtc or empty (from the extension)
    std::string match;    // usb:VID:PID[:SERIAL], or
    std::vector<std::string> ports;
    std::string station;
    std::map<std::string, std::string> slots;  // USB location or port name -> label
    std::vector<std::string> slotOrder;        // the labels' locations in the job's order
    int retries = 0;
    int checkSocketAfter = 3;             // failed scanners in a row before a socket is called suspect; 0: never
    std::vector<std::string> shiftTimes;  // local HH:MM at which a new shift begins
    std::string operatorName;
    std::string topic;  // the plant feed's topic root for this station; empty for none
};

enum class JobError { None, Job, File };

// Reads and checks the job: its JSON, its fields, its file and that file's hash. On failure
// the reason names the job file and, where it can, the line.
JobError LoadJob(const std::string& path, Job& job, std::string& reason);
// The same for a job's text: path names it in reasons, its file is looked for in folder; confined,
// that file must be a plain name in folder (a job that came over the network).
JobError LoadJobText(const std::string& text, const std::string& path, const std::string& folder, bool confined, Job& job,
                     std::string& reason);
