/*
 * Prepares what a station test feeds its station: a digest taken from the sha256sum program and a
 * JSON job file in the test's folder.
 */
#include "tests/support/JobFiles.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>

std::string Sha256Sum(const std::string& path)
{
    // The single quotes let the shell take spaces in the path, which must itself hold no single
    // quote.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("sha256sum '" + path + "'").c_str(), "r"), pclose);
    // 64 hex digits and a terminating zero.
    char digest[65] = {};
    return pipe && std::fread(digest, 1, 64, pipe.get()) == 64 ? digest : "";
}

std::string WriteJob(const TempDir& dir, const std::string& file, const std::string& sha256, const std::vector<std::string>& ports,
                     const std::vector<std::string>& labels, const std::string& extra)
{
    nlohmann::ordered_json job;
    job["release"] = "K7 software 2.31";
    job["file"] = file;
    job["sha256"] = sha256;
    job["station"] = "Line 3 / bench 2";
    job["ports"] = ports;
    job["slots"] = nlohmann::ordered_json::object();
    // Needs at least as many ports as labels.
    for (std::size_t i = 0; i < labels.size(); ++i)
        job["slots"][ports[i]] = labels[i];
    std::string text = job.dump(2);
    // The last brace closes the whole object, so extra joins its top level.
    if (!extra.empty())
        text.insert(text.rfind('}'), "," + extra);
    const std::string path = dir.Path() + "/job.json";
    std::ofstream(path) << text;
    return path;
}
