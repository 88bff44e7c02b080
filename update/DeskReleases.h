#pragma once
// The dialog's desk services: the configured index, the cache and the desk's journal.
#include "app/DeskServices.h"
#include "update/Updater.h"

#include <mutex>
#include <nlohmann/json.hpp>

class DeskReleases : public IDeskServices {
public:
    explicit DeskReleases(UpdateSettings settings);

    bool HasIndex() const override { return !m_settings.index.empty(); }
    ReleaseOffer Newest(const std::string& product, const std::function<void(int)>& progress, const std::function<bool()>& cancelled) override;
    bool CutOffer(const PortInfo& port, ReleaseOffer& offer) override;
    bool IsRelease(const std::uint8_t* data, std::int64_t size, const std::string& sha256) override;
    void UpgradeStarted(const PortInfo& port, const std::string& file, int dataKind, const std::string& sha256) override;
    void UpgradeEnded(std::string_view outcome) override;

private:
    UpdateSettings m_settings;
    std::mutex m_mutex;
    std::string m_offeredPath;
    nlohmann::ordered_json m_offered;  // the release fields of what was last offered
    nlohmann::ordered_json m_record;   // the upgrade under way
};
