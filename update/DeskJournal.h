#pragma once
// The desk's own journal of upgrades (the stations' SQLite journal, named "desk" in the user's
// state folder): each upgrade is kept as it starts and as it ends, with the port's USB
// identity, so that a scanner whose last upgrade here was cut is known when it comes back.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// Outcomes after which the flash holds part of a release, or what was written was not read
// back whole: the scanner needs the same release again.
bool IsCutOutcome(const std::string& outcome);

// Keeps an upgrade's record (outcome "started" as it starts, then its outcome). False with the
// reason; an upgrade goes on without it, saying so.
bool KeepDeskRecord(nlohmann::ordered_json record, std::string& error);

// The last upgrade here of the scanner with this USB identity (vid:pid and serial number), when
// it was cut; nothing when it ended well, was never seen, or the port has no serial to know it by.
std::optional<nlohmann::ordered_json> CutUpgrade(const std::string& usbId, const std::string& serial);

// How a cut upgrade ended and when, in words: "the link was lost, 2026-12-18 13:59 UTC".
std::string CutSummary(const nlohmann::ordered_json& cut);

// The desk journal's path; empty with the reason when there is no state folder.
std::string DeskJournalPath(std::string& error);
