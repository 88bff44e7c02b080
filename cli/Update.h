/*
 * Holds what the releases, update and index add commands are told on the command line, and the
 * functions that carry them out. The parser writes straight into the two option structs, so they
 * must outlive the parse and be read only after it.
 */
#pragma once
// releases, update and index: the maker's signed release index, from the desk.
#include "update/Updater.h"

#include <string>
#include <vector>

namespace CLI {
class App;
}

struct UpdateOptions {
    std::string port, product, index, channel, version, trust, ca, trace;
    bool json = false, quiet = false, yes = false, noWait = false, allowExpired = false;
    int timeout = 30;
};

struct IndexOptions {
    std::string folder, product, channel = "stable", version, kind, date;
    std::vector<std::string> notes;  // LANG=TEXT
    std::string file;
    int expiresDays = 90;
};

// Borrowed pointers: the parser owns its subcommands, so these are good for as long as the app is.
struct UpdateCommands {
    CLI::App* releases = nullptr;
    CLI::App* update = nullptr;
    CLI::App* index = nullptr;
    CLI::App* indexAdd = nullptr;
};

UpdateCommands AddUpdateCommands(CLI::App& app, UpdateOptions& options, IndexOptions& index);
int RunReleases(const UpdateOptions& options);
int RunUpdate(const UpdateOptions& options);
int RunIndexAdd(const IndexOptions& options);
