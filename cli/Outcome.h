#pragma once
#include <string>
#include <string_view>

#include "station/ExitCode.h"

struct Outcome {
    std::string_view name;
    int exit;
};

// What the message window's final text means for a script.
Outcome OutcomeOfText(const std::string& text);
inline constexpr Outcome kLinkLost{"link_lost", kExitLinkLost};
// The link held, and the scanner refused one block every time it was sent: the part, not the
// cable. The same exit as a lost link, so scripts keep working; the records tell them apart.
inline constexpr Outcome kBlockRefused{"block_refused", kExitLinkLost};

// Every outcome a record can carry, for filters that must refuse any other.
inline constexpr std::string_view kOutcomeNames[] = {"success", "verify_failed", "aborted", "no_device", "mismatch", "too_large",
                                                      "link_lost", "block_refused", "stopped", "port_error", "file_error",
                                                      "file_changed", "usage"};
// Empty when name is an outcome; else the reason, listing them.
std::string UnknownOutcome(const std::string& name);
inline constexpr Outcome kStopped{"stopped", kExitInterrupted};
inline constexpr Outcome kPortError{"port_error", kExitPort};
inline constexpr Outcome kFileError{"file_error", kExitFile};
// The file's bytes, as loaded for the upgrade, are not the release it was held to: unwritten.
inline constexpr Outcome kFileChanged{"file_changed", kExitFile};
inline constexpr Outcome kSuccess{"success", kExitDone};
inline constexpr Outcome kUsage{"usage", kExitUsage};

// A stop the user asked for is the outcome only where it can have cut the work short; a
// verdict the worker reached (success, differs, mismatch, too large) stands.
Outcome AfterStopRequest(const Outcome& worker, bool stopRequested);

// What a failing outcome says on stderr, in the operator's words. refusedBlock is the block
// the scanner refused too often (-1: none). Empty where a message box or the difference
// report has said it already.
std::string FailureReason(const Outcome& outcome, long refusedBlock, const std::string& port);
