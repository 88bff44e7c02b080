#pragma once
// station --serve: the console fed from the station's loop. The loop calls Tick each turn; the
// console's own thread does the serving.
#include "cli/Changeover.h"
#include "console/ConsoleServer.h"
#include "station/Station.h"

#include <chrono>
#include <string>

// The server's settings from --serve and --token-file, for any page we serve: the address, and
// the token (read, or made when off the loopback and there is a terminal to show it on).
bool PrepareConsole(const std::string& serve, const std::string& tokenFile, bool onTerminal, ConsoleSettings& settings,
                    bool& tokenFromFile, std::string& error);
// The URL as printed: a token from a file is never shown.
std::string ShownUrl(const std::string& url, bool tokenFromFile);

class StationConsole {
public:
    // "[ADDR:]PORT", and the file holding the token (empty: one is made when the address is not
    // the loopback, if there is a terminal to show it on). False with the reason.
    // journal: the station's, for GET /api/records.
    bool Start(const std::string& serve, const std::string& tokenFile, const std::string& engineerTokenFile, bool onTerminal,
               const std::string& journal, std::string& error);
    // What to open: the URL, with the token when it was made here.
    std::string Shown() const;
    // The state to every page (at most four times a second) and the controls carried out, or
    // refused (409) while the station is stopping.
    void Tick(Station& station, bool takeControls);
    void Recorded(const nlohmann::ordered_json& record);
    // The page's address without the token: what others may be told.
    std::string Address() const;
    void SetFeedLine(std::string line) { m_feedLine = std::move(line); }
    // What a changeover from the page is checked against, and where its images are.
    void SetReleaseRules(ReleaseRules rules) { m_rules = std::move(rules); }

    // Whether the engineer's token file names its engineer.
    bool EngineerNamed() const { return m_engineerNamed; }

private:
    bool m_engineerNamed = false;
    ConsoleServer m_server;
    bool m_csvHeaderSent = false;
    bool m_tokenFromFile = false;
    std::string m_feedLine;
    ReleaseRules m_rules;
    std::chrono::steady_clock::time_point m_lastPublish{};
};
