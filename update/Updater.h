#pragma once
// The desk's way to a release: the configured index fetched and believed only when signed by a
// trusted key, not older than one seen before and not expired; a release picked for the
// scanner's product; its file taken from the cache or downloaded (resumed where it broke),
// and checked against the index's size and SHA-256 every time it is used.
#include "update/Fetch.h"
#include "update/ReleaseIndex.h"

#include <functional>
#include <string>
#include <vector>

struct UpdateSettings {
    std::string index;  // a folder or an http(s):// base holding index.json and index.json.minisig
    std::string channel = "stable";
    std::string trust;  // minisign keys; empty: the system's trusted.pub
    std::string ca;     // PEM of the CA for https; empty: the system's store
    bool allowExpired = false;  // only for a folder the user names
    int stallSeconds = 30;
    std::string lang;  // the language of the texts and notes shown (de, pt_BR, ...); empty: the system's
    std::function<bool()> cancelled;  // a download asks it as bytes come
};

// The config file: $XDG_CONFIG_HOME/kelmo_isp/kelmo_isp.conf (~/.config/...), on Windows
// %APPDATA%\kelmo_isp\kelmo_isp.conf. Lines "key = value" (index, channel, trust, ca, lang), '#'
// comments. A missing file is no error; an unreadable one or an unknown key is.
std::string ConfigPath();
bool LoadConfig(UpdateSettings& settings, std::string& error);

struct LoadedIndex {
    ReleaseIndex index;
    std::string base;
    std::string signer;         // the key's id
    std::string signerComment;  // the trust file's comment on it
    bool expired = false;       // and taken all the same (--allow-expired, a folder)
    bool offline = false;       // the server could not be reached: the copy verified last time
};

// The index at settings.index, verified (signature, no rollback, not expired). False with the
// reason in the operator's words. The highest version seen per base is kept in the user's
// state folder once an index passed.
bool LoadIndex(const UpdateSettings& settings, LoadedIndex& loaded, std::string& error);

// The releases for product on channel (every channel when empty), newest first; empty with
// the reason when the index lists none.
std::vector<const Release*> ReleasesFor(const LoadedIndex& loaded, const std::string& product, const std::string& channel,
                                        std::string& error);

// The release's file, verified, in the cache: taken from there when it is already (checked
// again), else copied from the folder or downloaded (a broken download goes on with a range
// request). progress(done, total) as bytes arrive. False with the reason; nothing unverified
// is ever left where it would be used.
bool ObtainRelease(const std::string& base, const Release& release, const UpdateSettings& settings,
                   const std::function<void(std::int64_t, std::int64_t)>& progress, std::string& path, std::string& error);

// The cached file with this SHA-256 and name when it is there and still has those bytes; empty
// otherwise (the reason in why).
std::string CachedRelease(const std::string& sha256, const std::string& file, std::int64_t size, std::string& why);

// $XDG_CACHE_HOME/kelmo_isp/releases (~/.cache/...), %LOCALAPPDATA%\kelmo_isp\cache.
std::string CacheFolder();
