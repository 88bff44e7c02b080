/*
 * Offers the dialog a release to write and journals the upgrade that follows. Newest takes one
 * from the index, CutOffer the one a cut upgrade was writing; either leaves its path and release
 * fields in m_offeredPath and m_offered. UpgradeStarted joins those fields to its record if the
 * file written is the one offered, and UpgradeEnded stores the same record again with the final
 * outcome. The mutex guards this shared state, so the calls may come from different threads.
 */
#include "update/DeskReleases.h"

#include "journal/Journal.h"
#include "journal/Utf8Path.h"
#include "release/Digest.h"
#include "res/Language.h"
#include "update/DeskJournal.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>


namespace {

// The message window wants CR LF.
std::string WindowLines(const std::string& text)
{
    // The text must come with bare LF: a CR already there is copied too, and would end up doubled
    // before the LF.
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string Refusal(const std::string& head, const std::string& reason)
{
    return head + "This release cannot be used:\r\n" + WindowLines(reason) + "\r\n\r\nNothing was written to the scanner.\r\n";
}

}  // namespace

DeskReleases::DeskReleases(UpdateSettings settings) : m_settings(std::move(settings))
{
    // The notes in the language every other text is shown in.
    m_settings.lang = lang::Active();
}

ReleaseOffer DeskReleases::Newest(const std::string& product, const std::function<void(int)>& progress,
                                  const std::function<bool()>& cancelled)
{
    ReleaseOffer offer;
    // Working on a copy keeps this call's cancelled callback out of m_settings, which the
    // constructor alone writes and which is read here without the lock.
    UpdateSettings settings = m_settings;
    settings.cancelled = cancelled;
    std::string error;
    LoadedIndex loaded;
    const std::string scanner = "Scanner product " + product + ".\r\n";
    if (!LoadIndex(settings, loaded, error)) {
        offer.message = scanner + "The release index cannot be used:\r\n" + WindowLines(error) + "\r\n\r\nNothing was written to the scanner.\r\n";
        return offer;
    }
    const auto releases = ReleasesFor(loaded, product, settings.channel, error);
    if (releases.empty()) {
        offer.message = scanner + WindowLines(error) + ".\r\nChoose its file with Open file, or ask the maker which release it takes.\r\n";
        return offer;
    }
    const Release& r = *releases.front();
    std::string head = scanner + "Newest release on " + r.channel + ": " + r.version + " (" + r.date + ", " +
                       (r.kind == "dtc" ? "trouble-code database" : "software") + ")" +
                       (loaded.offline ? ", from the index as verified last time (offline)" : "") + "\r\n\r\n" +
                       WindowLines(r.Notes(settings.lang)) + "\r\n\r\n";
    std::string path;
    const bool got = ObtainRelease(loaded.base, r, settings,
                                   [&](std::int64_t done, std::int64_t total) {
                                       // A total of 0 or -1 (unknown) reports nothing, which also
                                       // avoids dividing by zero. Multiplying first keeps the
                                       // fraction: 3 of 12 bytes gives 300 / 12 = 25, where 3 / 12
                                       // would give 0.
                                       if (progress && total > 0)
                                           progress(static_cast<int>(100 * done / total));
                                   },
                                   path, error);
    if (!got) {
        offer.message = Refusal(head, error);
        return offer;
    }
    offer.ok = true;
    offer.path = path;
    offer.dataKind = r.kind == "dtc" ? 2 : 1;
    offer.sha256 = r.sha256;
    offer.message = head + "Release " + r.version + " is verified: press Upgrade to write it.\r\n";
    // The lock is taken after the download, so a slow server does not hold up UpgradeStarted or
    // UpgradeEnded. A failed Newest returns earlier and leaves the previous offer in place.
    std::lock_guard lock(m_mutex);
    m_offeredPath = path;
    m_offered = {{"release", r.version}, {"channel", r.channel}, {"index", loaded.base}, {"index_version", loaded.index.version},
                 {"signer", loaded.signer}, {"file_name", r.file}};
    if (loaded.offline)
        m_offered["index_offline"] = true;
    return offer;
}

bool DeskReleases::CutOffer(const PortInfo& port, ReleaseOffer& offer)
{
    const auto cut = CutUpgrade(port.UsbId(), port.serial);
    if (!cut)
        return false;
    const std::string version = cut->value("release", ""), sha = cut->value("sha256", ""), file = cut->value("file", "");
    const std::string what = version.empty() ? "the same file" : "the same release (" + version + ")";
    offer.message = "This scanner's last upgrade here did not end (" + CutSummary(*cut) + "): its flash may hold only part of it.\r\n";
    // The cache is asked first. The file the cut upgrade read from is the second choice, and
    // counts only if its hash is still the recorded one, since it may have been replaced under the
    // same name.
    std::string why, path = CachedRelease(sha, cut->value("file_name", ""), cut->value("size", std::int64_t{0}), why);
    if (path.empty() && !file.empty() && Sha256OfFile(file) == sha)
        path = file;
    if (path.empty()) {
        offer.message += "The release it was cut in is not on this PC any more: press the newest-release button, or open its file.\r\n";
        // True with offer.ok left alone: the caller still has a message to show, but no file to
        // write.
        return true;
    }
    offer.ok = true;
    offer.path = path;
    offer.dataKind = cut->value("kind", "sof") == "dtc" ? 2 : 1;
    offer.sha256 = sha;
    offer.message += "Press Upgrade to finish it with " + what + ", from this PC.\r\n";
    std::lock_guard lock(m_mutex);
    m_offeredPath = path;
    // Starting from an empty object drops the fields of an earlier offer. Fields the cut record
    // lacks stay absent, as when its file was not an offered one.
    m_offered = nlohmann::ordered_json::object();
    for (const char* key : {"release", "channel", "index", "index_version", "signer", "file_name"})
        if (cut->contains(key))
            m_offered[key] = (*cut)[key];
    // Links the new upgrade's record to the upgrade_id of the one it completes.
    m_offered["finishes"] = cut->value("upgrade_id", "");
    return true;
}

bool DeskReleases::IsRelease(const std::uint8_t* data, std::int64_t size, const std::string& sha256)
{
    // The size is tested before the cast, which would turn -1 into a huge length.
    return size >= 0 && Sha256OfBytes(data, static_cast<std::size_t>(size)) == sha256;
}

void DeskReleases::UpgradeStarted(const PortInfo& port, const std::string& file, int dataKind, const std::string& sha256)
{
    std::lock_guard lock(m_mutex);
    // Paths are compared as exact strings. A file other than the one offered gets a record without
    // release fields, so it is not journaled under a version it may not have.
    m_record = file == m_offeredPath ? m_offered : nlohmann::ordered_json::object();
    m_record["upgrade_id"] = NewUuid();
    m_record["command"] = "dialog";
    m_record["port"] = port.device;
    // Without these fields the record cannot be matched later: CutUpgrade needs both a USB
    // identity and a serial number.
    if (port.IsUsb()) {
        m_record["usb_id"] = port.UsbId();
        m_record["serial"] = port.serial;
        m_record["location"] = port.location;
    }
    m_record["file"] = file;
    m_record["kind"] = dataKind == 2 ? "dtc" : "sof";
    m_record["sha256"] = sha256.empty() ? Sha256OfFile(file) : sha256;
    std::error_code ec;
    // If the size cannot be read, file_size sets ec and returns the largest unsigned value, which
    // is stored as -1.
    m_record["size"] = static_cast<std::int64_t>(std::filesystem::file_size(PathOfUtf8(file), ec));
    m_record["outcome"] = "started";
    std::string error;
    // A journal failure is printed and the upgrade goes on. The lock is held meanwhile, so other
    // calls that need it can wait through KeepDeskRecord's retries.
    if (!KeepDeskRecord(m_record, error))
        std::cerr << "kelmo_isp: the desk's journal: " << error << "\n";
}

void DeskReleases::UpgradeEnded(std::string_view outcome)
{
    std::lock_guard lock(m_mutex);
    // An end without a start has nothing to complete. Clearing m_record below makes a second end
    // for the same upgrade do nothing.
    if (m_record.empty())
        return;
    m_record["outcome"] = std::string(outcome);
    std::string error;
    if (!KeepDeskRecord(m_record, error))
        std::cerr << "kelmo_isp: the desk's journal: " << error << "\n";
    m_record = nlohmann::ordered_json();
}
