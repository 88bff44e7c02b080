#pragma once
// Where a station's records go: one line per attempt, as JSON lines or as CSV (RFC 4180).
// Opened once at the start and kept, so that a FIFO's reader sees one stream and nothing
// blocks later; each record is on disk (or in the pipe) before the next scanner ends.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

class RecordSink {
public:
    enum class Form { JsonLines, Csv };
    RecordSink(std::string path, Form form) : m_path(std::move(path)), m_form(form) {}
    ~RecordSink();
    RecordSink(const RecordSink&) = delete;
    RecordSink& operator=(const RecordSink&) = delete;

    // False with the reason: a folder that is not there, no right to write, a FIFO nobody reads.
    bool Open(std::string& error);
    // False with errno set when the record could not be written whole (a full disk, a reader
    // that went away).
    bool Append(const nlohmann::ordered_json& record);
    const std::string& Path() const { return m_path; }

private:
    bool Write(const std::string& text);

    std::string m_path;
    Form m_form;
    std::FILE* m_file = nullptr;
    bool m_regular = true;
    bool m_headerDue = false;
};

// One CSV row of the values (or, with header, of the keys), RFC 4180 quoted, CR LF ended.
std::string CsvRow(const nlohmann::ordered_json& record, bool header);
