#pragma once
// Where a station's records go: one line per attempt, as JSON lines or as CSV (RFC 4180).
// Opened once at the start and kept, so that a FIFO's reader sees one stream. A record is
// whole or absent: a write that fails half way is cut back (a file) or the next record starts
// on a line of its own (a pipe). A reader that stops reading never stops the line: a record
// it cannot take within a short bound is reported lost and the station goes on.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

class RecordSink {
public:
    enum class Form { JsonLines, Csv };
    // How long a pipe's reader may keep a record waiting; once it has, the next records wait
    // for nothing until it takes one again.
    static constexpr int kStreamWaitMs = 1000;

    RecordSink(std::string path, Form form) : m_path(std::move(path)), m_form(form) {}
    ~RecordSink();
    RecordSink(const RecordSink&) = delete;
    RecordSink& operator=(const RecordSink&) = delete;

    // False with the reason: a folder that is not there, no right to write, a FIFO nobody reads.
    bool Open(std::string& error);
    // False with errno set when the record could not be written whole (a full disk, a reader
    // that went away or stopped reading: ETIMEDOUT).
    bool Append(const nlohmann::ordered_json& record);
    const std::string& Path() const { return m_path; }

private:
    bool WriteAll(const std::string& text, std::size_t& written);
    bool Write(const std::string& text);

    std::string m_path;
    Form m_form;
    int m_fd = -1;
    bool m_regular = true;
    bool m_headerDue = false;
    bool m_torn = false;     // the last line is incomplete: the next record starts a new one
    bool m_stalled = false;  // a pipe's reader kept the last record waiting past the bound
};

// One CSV row of the values (or, with header, of the keys), RFC 4180 quoted, CR LF ended. A
// text a spreadsheet would take for a formula is neutralised, and control bytes are shown.
std::string CsvRow(const nlohmann::ordered_json& record, bool header);
