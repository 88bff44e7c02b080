#include "station/RecordSink.h"

#include "link/DeviceText.h"
#include "station/JsonText.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
int OpenFile(const char* path, int flags) { return ::_open(path, flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE); }
long long EndOf(int fd) { return ::_lseeki64(fd, 0, SEEK_END); }
int CutTo(int fd, long long size) { return ::_chsize_s(fd, size) == 0 ? 0 : -1; }
int Sync(int fd) { return ::_commit(fd); }
long long WriteSome(int fd, const char* data, std::size_t n) { return ::_write(fd, data, static_cast<unsigned>(n)); }
#else
long long EndOf(int fd) { return ::lseek(fd, 0, SEEK_END); }
int CutTo(int fd, long long size) { return ::ftruncate(fd, static_cast<off_t>(size)); }
int Sync(int fd) { return ::fsync(fd); }
long long WriteSome(int fd, const char* data, std::size_t n) { return ::write(fd, data, n); }
#endif

// A text field as a spreadsheet must show it: never as a formula to run, never with raw
// control bytes. JSON keeps the exact text; this is only the CSV's view of it.
std::string SpreadsheetText(const std::string& text)
{
    const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
    std::string shown(formula ? 1 : 0, '\'');
    shown.append(ShownText(text));
    return shown;
}

}  // namespace

std::string CsvRow(const nlohmann::ordered_json& record, bool header)
{
    std::string row;
    bool first = true;
    for (const auto& [key, value] : record.items()) {
        std::string field = header ? key : value.is_string() ? SpreadsheetText(value.get<std::string>()) : JsonLine(value);
        if (field.find_first_of(",\"\r\n") != std::string::npos || (!header && field.rfind('\'', 0) == 0)) {
            std::string quoted = "\"";
            for (char c : field)
                quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            field = quoted + "\"";
        }
        row += (first ? "" : ",") + field;
        first = false;
    }
    return row + "\r\n";
}

RecordSink::~RecordSink()
{
    if (m_fd >= 0) {
#ifdef _WIN32
        ::_close(m_fd);
#else
        ::close(m_fd);
#endif
    }
}

bool RecordSink::Open(std::string& error)
{
    struct stat st {};
    const bool exists = ::stat(m_path.c_str(), &st) == 0;
#ifdef _WIN32
    m_fd = OpenFile(m_path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT);
#else
    m_regular = !exists || S_ISREG(st.st_mode);
    // A FIFO's open waits for a reader: without one, say so rather than hang. It stays
    // non-blocking, so that a reader that stops reading costs a bounded wait, not the line.
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (m_regular ? 0 : O_NONBLOCK), 0644);
#endif
    if (m_fd < 0) {
        error = errno == ENXIO ? "nobody reads the FIFO " + m_path + " yet: start its reader first"
                               : "cannot write the records to " + m_path + ": " + std::strerror(errno);
        return false;
    }
    // A header once: at the top of a new file, and at the start of every stream through a pipe.
    m_headerDue = m_form == Form::Csv && (!m_regular || !exists || st.st_size == 0);
    if (m_regular && exists && st.st_size > 0) {
        // A file that a crash left ending mid-line: our first record starts a line of its own.
        char last = '\n';
#ifndef _WIN32
        if (::pread(m_fd, &last, 1, st.st_size - 1) != 1)
            last = '\n';
#endif
        m_torn = last != '\n';
    }
    return true;
}

bool RecordSink::WriteAll(const std::string& text, std::size_t& written)
{
    written = 0;
#ifndef _WIN32
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_stalled ? 0 : kStreamWaitMs);
#endif
    while (written < text.size()) {
        const long long n = WriteSome(m_fd, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
#ifndef _WIN32
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd p{m_fd, POLLOUT, 0};
            if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) >= 0)
                continue;
            m_stalled = true;
            errno = ETIMEDOUT;
            return false;
        }
#endif
        if (n == 0)
            errno = EIO;
        return false;
    }
    m_stalled = false;
    return true;
}

bool RecordSink::Write(const std::string& text)
{
    const long long before = m_regular ? EndOf(m_fd) : -1;
    std::size_t written = 0;
    if (WriteAll(text, written)) {
        m_torn = false;
        // On disk before the next scanner ends; a pipe has nothing to sync.
        return !m_regular || Sync(m_fd) == 0;
    }
    const int error = errno;
    // A record is whole or absent: a file is cut back to its last whole record; where that
    // cannot be (a pipe, a cut that fails), the next record starts a line of its own.
    if (written > 0)
        m_torn = !(before >= 0 && CutTo(m_fd, before) == 0);
    errno = error;
    return false;
}

bool RecordSink::Append(const nlohmann::ordered_json& record)
{
    if (m_fd < 0) {
        errno = EBADF;
        return false;
    }
    std::string text;
    if (m_torn)
        text.append(m_form == Form::Csv ? "\r\n" : "\n");
    if (m_form == Form::JsonLines) {
        text.append(JsonLine(record)).push_back('\n');
    } else {
        if (m_headerDue)
            text += CsvRow(record, true);
        text += CsvRow(record, false);
    }
    if (!Write(text))
        return false;
    m_headerDue = false;
    return true;
}
