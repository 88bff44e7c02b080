/*
 * Collects the operator's commands from standard input on a thread of its own. On a terminal each
 * key goes through Key, which edits the line being typed and queues it on Enter; from a pipe whole
 * lines are queued directly. The station's side drains the queue with Take and turns each text
 * into a verb and label with ParseStationCommand. One mutex guards both the queue and the line
 * being typed.
 */
#include "cli/StationKeys.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>
#ifdef _WIN32
#include <conio.h>
#include <io.h>
#else
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
// Kept at file scope because an atexit handler takes no arguments. g_raw says whether there is
// anything to restore, so running RestoreTerminal a second time does nothing.
termios g_saved{};
bool g_raw = false;

void RestoreTerminal()
{
    if (g_raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_raw = false;
}
#endif

std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    while (!s.empty() && s.front() == ' ')
        s.erase(0, 1);
    return s;
}

}  // namespace

StationCommandLine ParseStationCommand(const std::string& line)
{
    const std::string text = Trimmed(line);
    StationCommandLine command;
    // Capitals stand alone, while lowercase verbs need a blank and a label: "s 3" gives verb 's'
    // and label "3", but "s", "stop" and "S 3" leave the verb at its default.
    if (text == "R" || text == "S" || text == "N")
        command.verb = text[0];
    else if (text.size() > 1 && (text[0] == 's' || text[0] == 'r' || text[0] == 'o' || text[0] == 'j') && (text[1] == ' ' || text[1] == '\t')) {
        command.label = Trimmed(text.substr(1));
        if (!command.label.empty())
            command.verb = text[0];
    }
    return command;
}

void StationKeys::Key(char c)
{
    std::lock_guard lock(m_mutex);
    if (c == '\r' || c == '\n') {
        if (!Trimmed(m_typing).empty())
            m_commands.push_back(Trimmed(m_typing));
        m_typing.clear();
    } else if (c == 0x7F || c == 0x08) {
        if (!m_typing.empty())
            m_typing.pop_back();
    } else if (c == 0x1B) {
        m_typing.clear();
    } else if ((c == 'R' || c == 'S' || c == 'N') && m_typing.empty()) {
        m_commands.push_back(std::string(1, c));  // a key of its own: nothing to name
    } else if (static_cast<unsigned char>(c) >= 0x20 && m_typing.size() < 40) {
        m_typing += c;
    }
}

std::vector<std::string> StationKeys::Take()
{
    std::lock_guard lock(m_mutex);
    // Swaps in an empty queue under the lock, so each command is handed out once.
    return std::exchange(m_commands, {});
}

std::string StationKeys::Typing()
{
    std::lock_guard lock(m_mutex);
    return m_typing;
}

#ifdef _WIN32

StationKeys::StationKeys()
{
    m_terminal = _isatty(_fileno(stdin)) != 0;
    m_reader = std::thread([this] {
        if (m_terminal) {
            while (!m_stop) {
                // Polling instead of blocking in _getch lets the thread notice m_stop within about
                // 50 ms.
                if (_kbhit())
                    Key(static_cast<char>(_getch()));
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return;
        }
        for (std::string line; !m_stop && std::getline(std::cin, line);) {
            std::lock_guard lock(m_mutex);
            m_commands.push_back(Trimmed(line));
        }
    });
}

StationKeys::~StationKeys()
{
    m_stop = true;
    // A reader blocked on a pipe's next line cannot be woken: leave it to the process's end.
    if (m_terminal)
        m_reader.join();
    else
        m_reader.detach();
}

#else

StationKeys::StationKeys()
{
    // A terminal whose settings cannot be read is treated like a pipe, since there would be
    // nothing to restore.
    m_terminal = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &g_saved) == 0;
    if (m_terminal) {
        termios raw = g_saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // Ctrl-C still interrupts
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        // Covers an exit through std::exit, which does not destroy the caller's local objects.
        std::atexit(RestoreTerminal);
    }
    m_reader = std::thread([this] {
        std::string line;
        while (!m_stop) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            // The 200 ms timeout bounds how long the destructor's join waits. A timeout and an
            // error both lead back to the m_stop test.
            if (poll(&p, 1, 200) <= 0)
                continue;
            char buf[64];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0)
                return;  // stdin ended: no more commands
            for (ssize_t i = 0; i < n; ++i) {
                if (m_terminal) {
                    Key(buf[i]);
                } else if (buf[i] == '\n') {
                    std::lock_guard lock(m_mutex);
                    // A line may span several 64-byte reads, so its start waits in line until the
                    // newline arrives; exchange then empties it for the next.
                    m_commands.push_back(Trimmed(std::exchange(line, {})));
                } else {
                    line += buf[i];
                }
            }
        }
    });
}

StationKeys::~StationKeys()
{
    m_stop = true;
    m_reader.join();
    RestoreTerminal();
}

#endif
