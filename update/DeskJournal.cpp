/*
 * Writes upgrade records to the desk journal and reads them back to find a scanner whose last
 * upgrade was cut. KeepDeskRecord appends one record per call, and CutUpgrade later walks from the
 * newest back, matching an upgrade's end to its start by upgrade_id. The outcome words in
 * IsCutOutcome decide what counts as cut, and CutSummary has a phrase for the same words, so the
 * two lists change together.
 */
#include "update/DeskJournal.h"

#include "journal/Journal.h"
#include "station/UtcTime.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

bool IsCutOutcome(const std::string& outcome)
{
    for (const char* cut : {"started", "link_lost", "block_refused", "stopped", "verify_failed", "aborted"})
        if (outcome == cut)
            return true;
    return false;
}

std::string CutSummary(const nlohmann::ordered_json& cut)
{
    const std::string outcome = cut.value("outcome", "");
    std::string how = outcome == "started"         ? "the program ended while it wrote"
                      : outcome == "link_lost"     ? "the link was lost"
                      : outcome == "block_refused" ? "the scanner refused a block"
                      : outcome == "stopped"       ? "it was stopped"
                      : outcome == "verify_failed" ? "the read-back differed"
                      : outcome == "aborted"       ? "the read-back did not complete"
                                                   : outcome;
    std::string when = cut.value("started", "");
    // A 20-character stamp with T at index 10 gives its date from 0 to 9 and its hour and minute
    // from 11 to 15; other text is shown as it stands.
    if (when.size() == 20 && when[10] == 'T')
        when = when.substr(0, 10) + " " + when.substr(11, 5) + " UTC";
    return how + (when.empty() ? "" : ", " + when);
}

std::string DeskJournalPath(std::string& error) { return DefaultJournalPath("desk", error); }

bool KeepDeskRecord(nlohmann::ordered_json record, std::string& error)
{
    const std::string path = DeskJournalPath(error);
    if (path.empty())
        return false;
    if (!record.contains("started"))
        record["started"] = UtcNow();
    record["label"] = "desk";
    // Readers take these fields as strings, and value() in nlohmann::json throws on a field of
    // another type, so a missing or non-string one becomes empty.
    for (const char* key : {"serial", "release", "outcome"})
        if (!record.contains(key) || !record[key].is_string())
            record[key] = "";
    // Another desk program may hold the journal for a moment: wait for it a little.
    for (int attempt = 0;; ++attempt) {
        Journal journal;
        if (journal.Open(path, Journal::Mode::Station, error))
            return journal.Append(record, error);
        // Twenty waits of 100 ms give about 2 s, besides the time Open takes. Any failure to open
        // is retried; a failed Append is returned at once.
        if (attempt >= 20)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::optional<nlohmann::ordered_json> CutUpgrade(const std::string& usbId, const std::string& serial)
{
    if (serial.empty() || usbId.empty())
        return std::nullopt;
    std::string error;
    const std::string path = DeskJournalPath(error);
    if (path.empty())
        return std::nullopt;
    Journal journal;
    if (!journal.Open(path, Journal::Mode::Reader, error))
        return std::nullopt;
    RecordFilter filter;
    filter.serial = serial;
    filter.limit = 200;
    // Newest first: a success closes the matter; an upgrade that wrote nothing (no scanner, a
    // mismatch) changes nothing; a start without its end, or a cut end, is what is left.
    std::vector<std::string> ended;
    for (const auto& record : journal.Find(filter, error)) {
        if (record.value("usb_id", "") != usbId)
            continue;
        const std::string outcome = record.value("outcome", ""), id = record.value("upgrade_id", "");
        if (outcome == "success")
            return std::nullopt;
        // Here an end is met before its start. Say upgrade A ended without writing and B, before
        // it, lost its link: A's end goes into ended, A's start is skipped, and B's link_lost
        // record is returned.
        if (outcome == "started" && std::find(ended.begin(), ended.end(), id) != ended.end())
            continue;
        if (IsCutOutcome(outcome))
            return record;
        ended.push_back(id);
    }
    return std::nullopt;
}
