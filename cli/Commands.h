#pragma once
#include "cli/Session.h"

#include <string>

struct FileOptions {
    std::string file;
    std::string kind;  // "", "sof" or "dtc"
};

int RunPorts(const CommonOptions& options);
int RunInfo(const CommonOptions& options);
int RunUdevRule(const CommonOptions& options, bool withSerial);
int RunWrite(const CommonOptions& options, const FileOptions& file, bool noWait);
int RunVerify(const CommonOptions& options, const FileOptions& file);
int RunRead(const CommonOptions& options, long blocks, long start, const std::string& out);
