#pragma once
#include "cli/Session.h"
#include "engine/ProductQuery.h"

#include <string>

struct FileOptions {
    std::string file;
    std::string kind;    // "", "sof" or "dtc"
    std::string sha256;  // write: the release's hash; other bytes are never written
};

int RunPorts(const CommonOptions& options);
int RunInfo(const CommonOptions& options);
int RunUdevRule(const CommonOptions& options, bool withSerial);
// extra: fields `update` adds to the JSON and the desk's record (the release, its index, its signer).
int RunWrite(const CommonOptions& options, const FileOptions& file, bool noWait, const nlohmann::ordered_json& extra = {},
             const char* command = "write");
int RunVerify(const CommonOptions& options, const FileOptions& file);
int RunRead(const CommonOptions& options, long blocks, long start, const std::string& out);
