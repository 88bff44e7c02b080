#include "station/RecordSink.h"

#include "station/Station.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#define fsync _commit
#else
#include <fcntl.h>
#include <unistd.h>
#endif

std::string CsvRow(const nlohmann::ordered_json& record, bool header)
{
    std::string row;
    bool first = true;
    for (const auto& [key, value] : record.items()) {
        std::string field = header ? key : value.is_string() ? value.get<std::string>() : JsonLine(value);
        if (field.find_first_of(",\"\r\n") != std::string::npos) {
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
    if (m_file)
        std::fclose(m_file);
}

bool RecordSink::Open(std::string& error)
{
    struct stat st {};
    const bool exists = ::stat(m_path.c_str(), &st) == 0;
#ifdef _WIN32
    m_file = std::fopen(m_path.c_str(), "ab");
#else
    m_regular = !exists || S_ISREG(st.st_mode);
    // A FIFO's open waits for a reader: without one, say so rather than hang.
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (m_regular ? 0 : O_NONBLOCK), 0644);
    if (fd >= 0 && !m_regular)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (fd >= 0 && !m_file)
        ::close(fd);
#endif
    if (!m_file) {
        error = errno == ENXIO ? "nobody reads the FIFO " + m_path + " yet: start its reader first"
                               : "cannot write the records to " + m_path + ": " + std::strerror(errno);
        return false;
    }
    // A header once: at the top of a new file, and at the start of every stream through a pipe.
    m_headerDue = m_form == Form::Csv && (!m_regular || !exists || st.st_size == 0);
    return true;
}

bool RecordSink::Write(const std::string& text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size() || std::fflush(m_file) != 0) {
        std::clearerr(m_file);
        if (errno == 0)
            errno = EIO;
        return false;
    }
    // On disk before the next scanner ends; a pipe has nothing to sync.
    return !m_regular || fsync(fileno(m_file)) == 0;
}

bool RecordSink::Append(const nlohmann::ordered_json& record)
{
    if (!m_file) {
        errno = EBADF;
        return false;
    }
    if (m_form == Form::JsonLines)
        return Write(JsonLine(record) + "\n");
    if (m_headerDue) {
        if (!Write(CsvRow(record, true)))
            return false;
        m_headerDue = false;
    }
    return Write(CsvRow(record, false));
}
