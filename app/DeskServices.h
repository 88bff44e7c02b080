#pragma once
// What the desk adds around the dialog where a front end has it: the maker's signed releases
// and the journal of upgrades. Without it (null) the dialog is exactly as it always was.
#include "link/PortNames.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct ReleaseOffer {
    bool ok = false;
    std::string message;  // for the message window (CR LF lines): the release and its notes, or why not
    std::string path;     // the verified file
    int dataKind = 1;     // 1 software, 2 trouble codes
    std::string sha256;
};

class IDeskServices {
public:
    virtual ~IDeskServices() = default;
    // Whether a release index is configured: the newest-release button is there only then.
    virtual bool HasIndex() const = 0;
    // On a thread of its own: the newest release for product, verified and in the cache.
    virtual ReleaseOffer Newest(const std::string& product, const std::function<void(int percent)>& progress,
                                const std::function<bool()>& cancelled) = 0;
    // The scanner on port was cut off half-written here: the same release again, from the cache.
    virtual bool CutOffer(const PortInfo& port, ReleaseOffer& offer) = 0;
    // Whether the size bytes at data are the release with this SHA-256.
    virtual bool IsRelease(const std::uint8_t* data, std::int64_t size, const std::string& sha256) = 0;
    // Each upgrade as it starts and as it ends (its outcome as scripts know it: success,
    // link_lost, ...). Ended may come on the worker's thread.
    virtual void UpgradeStarted(const PortInfo& port, const std::string& file, int dataKind, const std::string& sha256) = 0;
    virtual void UpgradeEnded(std::string_view outcome) = 0;
};
