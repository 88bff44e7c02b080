#pragma once
// A station's job as an engineer writes one, for the tests of the station and its console.
#include "tests/support/TempFiles.h"

#include <string>
#include <vector>

// The SHA-256 of a file as another program (sha256sum) computes it; empty when it cannot.
std::string Sha256Sum(const std::string& path);

// dir/job.json naming file (in dir) with sha256, the ports and a label for each in their
// order; extra holds more members ("\"retries\": 1").
std::string WriteJob(const TempDir& dir, const std::string& file, const std::string& sha256, const std::vector<std::string>& ports,
                     const std::vector<std::string>& labels, const std::string& extra = "");
