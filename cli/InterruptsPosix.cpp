/*
 * Takes the stop signals on a thread of its own, so OnInterrupt runs as ordinary code that may
 * print and call a hook, not inside a signal handler. The constructor blocks the signals and
 * starts the thread; the destructor wakes it with SIGUSR1 and joins it. The other functions ask
 * the system about terminals and device groups.
 */
#include "cli/Interrupts.h"
#include "cli/StationScreen.h"

#include <cstdlib>
#include <sys/ioctl.h>

#include <csignal>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

InterruptHandling::InterruptHandling()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);   // a terminal closed or an ssh session dropped: an orderly stop too
    sigaddset(&set, SIGUSR1);  // ours, to end the thread
    // Later threads inherit this mask, which leaves the signals to sigwait. One started earlier
    // could still receive SIGTERM and end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a closed pipe now returns an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    m_thread = std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0)
                continue;
            if (sig == SIGUSR1)
                return;
            OnInterrupt(sig == SIGINT ? StopRequest::Interactive : StopRequest::Terminate);
        }
    });
}

InterruptHandling::~InterruptHandling()
{
    pthread_kill(m_thread.native_handle(), SIGUSR1);
    m_thread.join();
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }
bool IsTerminal(std::FILE* out) { return isatty(fileno(out)) != 0; }

bool CanRedrawInPlace(std::FILE* out)
{
    const char* term = std::getenv("TERM");
    return isatty(fileno(out)) != 0 && term && std::string(term) != "dumb";
}

int TerminalColumns(std::FILE* out)
{
    winsize size{};
    return ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 10 ? size.ws_col : 80;
}

std::string AccessHint(const std::string& device)
{
    struct stat st{};
    if (stat(device.c_str(), &st) != 0)
        return {};
    const group* g = getgrgid(st.st_gid);
    if (!g)
        return {};
    return std::string("members of the group '") + g->gr_name + "' may use it; add yourself with `sudo usermod -aG " + g->gr_name +
           " $USER` and log in again";
}
