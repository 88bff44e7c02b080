/*
 * Spawns a child, collects its output and sends it signals on a schedule, all in one thread. The
 * poll loop reads both pipes and, between reads, checks the clock for the next signal and for the
 * kill limit. It runs until both pipes are closed, and only then is the child's status collected.
 */
#include "tools/soak/Process.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, int interruptAfterMs,
                         int killAfterMs)
{
    std::vector<TimedSignal> signals;
    if (interruptAfterMs >= 0)
        signals.push_back({SIGINT, interruptAfterMs, {}});
    return RunProcess(program, args, signals, killAfterMs);
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<TimedSignal>& signals, int killAfterMs)
{
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; the copies that dup2 makes as
    // 1 and 2 stay open there.
    pipe2(outPipe, O_CLOEXEC);
    pipe2(errPipe, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    ProcessResult result;
    // A program that cannot be spawned leaves exit at -1.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        return result;
    posix_spawn_file_actions_destroy(&actions);
    // Otherwise the parent's own write ends would keep the pipes from ever reporting their end.
    close(outPipe[1]);
    close(errPipe[1]);

    timespec began{};
    clock_gettime(CLOCK_MONOTONIC, &began);
    std::vector<long> armedAt(signals.size(), -1);  // ms at which each signal's clock started
    std::size_t sent = 0;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        // The short timeout keeps the clock checks running when the child is silent: 1 ms while
        // signals are due, 10 ms after.
        if (poll(fds, 2, sent < signals.size() ? 1 : 10) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can come without data; the read then returns 0 and the pipe is closed
            // below.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = (now.tv_sec - began.tv_sec) * 1000 + (now.tv_nsec - began.tv_nsec) / 1000000;
        // In order: each signal's clock starts once the one before has gone.
        while (sent < signals.size()) {
            const TimedSignal& s = signals[sent];
            if (armedAt[sent] < 0) {
                if (!s.onceExists.empty() && access(s.onceExists.c_str(), F_OK) != 0)
                    break;
                // With delays of 100 and 50, the second signal goes about 150 ms after the start,
                // or 50 ms after its file is first seen if it names one.
                armedAt[sent] = elapsed;
            }
            if (elapsed - armedAt[sent] < s.afterMs)
                break;
            kill(pid, s.signal);
            ++sent;
        }
        // The flag stops a second kill; the loop still reads until the pipes close.
        if (killAfterMs >= 0 && !result.timedOut && elapsed >= killAfterMs) {
            kill(pid, SIGKILL);
            result.timedOut = true;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
