#pragma once
// collect: the plant server's side: every station's records into PostgreSQL, and the plant page.
#include <string>

namespace CLI {
class App;
}

struct CollectOptions {
    std::string mqtt, topic, db, mqttAuth, mqttCa, clientId;
    std::string serve, tokenFile;
};

CLI::App* AddCollectCommand(CLI::App& app, CollectOptions& options);
int RunCollect(const CollectOptions& options);
