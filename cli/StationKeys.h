#pragma once
// What the operator types at a running station: "s A1" stops the socket labelled A1, "r A1"
// starts it again, "R" starts every failed one again. On a terminal the keys are read as they
// are typed (no echo: the status row shows them); otherwise stdin gives one command a line.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StationKeys {
public:
    StationKeys();
    ~StationKeys();  // gives the terminal back as it was
    StationKeys(const StationKeys&) = delete;
    StationKeys& operator=(const StationKeys&) = delete;

    // Whole commands typed since the last call, each trimmed.
    std::vector<std::string> Take();
    // What is being typed now, for the status row; empty when nothing.
    std::string Typing();
    bool OnTerminal() const { return m_terminal; }

private:
    void Key(char c);

    bool m_terminal = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_typing;
    std::vector<std::string> m_commands;
    std::thread m_reader;
};

// A command as the station acts on it.
struct StationCommandLine {
    char verb = 0;      // 's', 'r', 'R', 'o' (operator), 'j' (job); 0 when it is none of ours
    std::string label;  // for 's' and 'r'; the name for 'o', the job file for 'j'
};
StationCommandLine ParseStationCommand(const std::string& line);
