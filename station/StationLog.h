#pragma once
// The production record: one JSON line per scanner upgrade, appended as each ends, so a
// crash of the station loses no record of a finished scanner.
#include <string>

class StationLog {
public:
    explicit StationLog(std::string path) : m_path(std::move(path)) {}
    // False with errno set when the line could not be written.
    bool Append(const std::string& line) const;
    bool Writable() const;  // errno set when not

private:
    std::string m_path;
};
