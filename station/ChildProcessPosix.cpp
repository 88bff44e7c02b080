#include "station/ChildProcess.h"
#include "station/ChildProcessShared.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {

void ReadLines(int fd, bool fromStderr, const ChildProcess::LineHandler& onLine)
{
    LineSplitter lines(fromStderr, onLine);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        lines.Feed(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    lines.End();
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// How the child is named in ps: the program's own name, not the link it was started through.
std::string Argv0(const std::string& program)
{
    if (program != SelfExecutable())
        return program;
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string name = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : program;
    if (const auto deleted = name.rfind(" (deleted)"); deleted != std::string::npos && deleted + 10 == name.size())
        name.erase(deleted);
    return name;
}


}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    int input = -1;
    std::mutex inputMutex;
    std::thread out, err;
    bool waited = false;
    ChildEnd end;
};

ChildProcess::ChildProcess() : m_impl(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess()
{
    if (m_impl->pid > 0 && !m_impl->waited) {
        Kill();
        Wait();
    }
    CloseInput();
}

bool ChildProcess::Started() const { return m_impl->pid > 0; }

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args, LineHandler onLine, std::string& error)
{
    // Every pipe made so far is closed again when a later one fails: a station retries for a
    // whole shift, and a descriptor lost per attempt would end it.
    int fds[6] = {-1, -1, -1, -1, -1, -1};
    const auto closeAll = [&] {
        for (int& fd : fds)
            if (fd >= 0)
                ::close(std::exchange(fd, -1));
    };
    for (int i = 0; i < 3; ++i)
        if (pipe2(fds + 2 * i, O_CLOEXEC) != 0) {
            error = std::string("cannot make a pipe: ") + std::strerror(errno);
            closeAll();
            return false;
        }
    int* in = fds;
    int* out = fds + 2;
    int* err = fds + 4;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // A child holds its three streams and its own port, nothing of ours: a descriptor opened
    // by a library without close-on-exec (a listening socket, another child's pipe) stays here.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Our own signal handling blocks and ignores signals; the child starts clean, in a group
    // of its own: a terminal's Ctrl-C is ours to pass on.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const std::string argv0 = Argv0(program);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_impl->pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(std::exchange(in[0], -1));
    ::close(std::exchange(out[1], -1));
    ::close(std::exchange(err[1], -1));
    if (rc != 0) {
        m_impl->pid = -1;
        closeAll();
        error = "cannot start " + program + ": " + std::strerror(rc);
        return false;
    }
    m_impl->input = in[1];
    RegisterChild(this);
    m_impl->out = std::thread(ReadLines, out[0], false, onLine);
    m_impl->err = std::thread(ReadLines, err[0], true, onLine);
    return true;
}

void ChildProcess::WriteLine(const std::string& line)
{
    std::lock_guard lock(m_impl->inputMutex);
    if (m_impl->input < 0)
        return;
    const std::string text = line + "\n";
    // A child that has gone makes this EPIPE (SIGPIPE is ignored here): nothing to do.
    if (::write(m_impl->input, text.data(), text.size()) < 0) {
    }
}

void ChildProcess::CloseInput()
{
    std::lock_guard lock(m_impl->inputMutex);
    if (m_impl->input >= 0)
        ::close(m_impl->input);
    m_impl->input = -1;
}

void ChildProcess::Kill()
{
    if (m_impl->pid > 0 && !m_impl->waited)
        ::kill(m_impl->pid, SIGKILL);
}

ChildEnd ChildProcess::Wait()
{
    if (m_impl->waited || m_impl->pid <= 0)
        return m_impl->end;
    if (m_impl->out.joinable())
        m_impl->out.join();
    if (m_impl->err.joinable())
        m_impl->err.join();
    int status = 0;
    rusage usage{};
    while (wait4(m_impl->pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    UnregisterChild(this);
    // Nobody reads its stdin any more; the run itself may be kept for the station's life.
    CloseInput();
    ChildEnd& end = m_impl->end;
    if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
        end.exit = 128 + end.signal;
    } else {
        end.exit = WEXITSTATUS(status);
    }
    end.cpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    end.maxRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    m_impl->waited = true;
    return end;
}

// The running image itself, even when its file was replaced under a long --watch (a package
// upgrade): the file may be gone, the image is not.
std::string SelfExecutable() { return "/proc/self/exe"; }


