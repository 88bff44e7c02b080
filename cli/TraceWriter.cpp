/*
 * Writes link traffic to a text file as timed hex lines. OnSent and OnReceived take the mutex and
 * skip a file that is not open before they call Line, which does neither itself. m_receiving means
 * a reply's line still lacks its newline; the next send or the destructor adds it.
 */
#include "cli/TraceWriter.h"

bool TraceWriter::Open(const std::string& path)
{
    m_file = std::fopen(path.c_str(), "w");
    return m_file != nullptr;
}

TraceWriter::~TraceWriter()
{
    if (m_file) {
        if (m_receiving)
            std::fputc('\n', m_file);
        std::fclose(m_file);
    }
}

double TraceWriter::Ms() const
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
}

void TraceWriter::Line(char direction, const std::uint8_t* data, std::size_t n, bool continues)
{
    // Two reads followed by a send make two lines: the second read continues the first one's line,
    // and the send closes it before starting its own.
    if (!continues) {
        if (m_receiving)
            std::fputc('\n', m_file);
        std::fprintf(m_file, "%10.3f %c", Ms(), direction);
    }
    for (std::size_t i = 0; i < n; ++i)
        std::fprintf(m_file, " %02X", data[i]);
}

void TraceWriter::OnSent(const std::uint8_t* data, std::size_t n)
{
    std::lock_guard lock(m_mutex);
    if (!m_file)
        return;
    Line('>', data, n, false);
    std::fputc('\n', m_file);
    m_receiving = false;
}

void TraceWriter::OnReceived(const std::uint8_t* data, std::size_t n)
{
    std::lock_guard lock(m_mutex);
    if (!m_file)
        return;
    Line('<', data, n, m_receiving);
    m_receiving = true;
}
