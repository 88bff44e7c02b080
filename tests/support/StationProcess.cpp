/*
 * Runs a program as a child with its stdout and stderr on pipes. One reader thread per pipe
 * appends to m_out or m_err under m_mutex and wakes Port and WaitFor through m_cv. Stop and Wait
 * collect the child's status once and keep it in m_status; Out and Err join the readers, which
 * finish at the end of the pipes, and so are for use after the child has ended.
 */
#include "tests/support/StationProcess.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

const std::string& StationProcess::KelmoFlashPath()
{
    static const std::string path = KELMO_FLASH_PATH;
    return path;
}

StationProcess::StationProcess(const std::vector<std::string>& args, const std::string& program)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return;
    m_pid = fork();
    if (m_pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        const int null = open("/dev/null", O_RDWR);
        // Standard input reads as empty, so the child cannot wait for a terminal.
        dup2(null, 0);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached when execv fails; _exit skips the exit handlers and buffers copied from the
        // parent.
        _exit(127);
    }
    // While the parent held these write ends, the readers would never see the end of the pipes.
    close(out[1]);
    close(err[1]);
    for (auto [fd, text] : {std::pair{out[0], &m_out}, std::pair{err[0], &m_err}})
        m_readers.emplace_back([this, fd = fd, text = text] {
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(m_mutex);
                text->append(buffer, static_cast<std::size_t>(n));
                m_cv.notify_all();
            }
            close(fd);
        });
}

StationProcess::~StationProcess()
{
    // The kill comes before the joins, because a reader ends only when its pipe closes.
    if (m_pid > 0 && !m_ended)
        Stop(SIGKILL);
    for (std::thread& reader : m_readers)
        if (reader.joinable())
            reader.join();
}

int StationProcess::Port(std::string* url)
{
    std::unique_lock lock(m_mutex);
    const auto line = [&](const std::string& text) {
        const std::size_t at = text.find("console: http://");
        // The newline must have arrived too, or a half-read line could give a cut port. Skipping 9
        // characters drops "console: " and leaves the URL.
        return at != std::string::npos && text.find('\n', at) != std::string::npos ? text.substr(at + 9, text.find('\n', at) - at - 9)
                                                                                    : std::string();
    };
    m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return !line(m_out).empty() || !line(m_err).empty(); });
    const std::string shown = line(m_out).empty() ? line(m_err) : line(m_out);
    if (shown.empty())
        return 0;
    if (url)
        *url = shown;
    const std::size_t colon = shown.find(':', 7);
    return std::stoi(shown.substr(colon + 1));
}

bool StationProcess::WaitFor(const std::function<bool(const std::string&, const std::string&)>& done, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return done(m_out, m_err); });
}

int StationProcess::Stop(int signal)
{
    // A collected pid may belong to another process by now, so it is not signalled again.
    if (m_ended)
        return m_status;
    kill(m_pid, signal);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_ended = true;
    // A child ended by SIGTERM (15) gives 143.
    return m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int StationProcess::Wait(std::chrono::milliseconds timeout)
{
    if (m_ended)
        return m_status;
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until)
            return Stop(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_ended = true;
    return m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string StationProcess::Out()
{
    for (std::thread& reader : m_readers)
        if (reader.joinable())
            reader.join();
    return m_out;
}

std::string StationProcess::Err()
{
    Out();
    return m_err;
}
