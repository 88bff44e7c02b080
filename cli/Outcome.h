#pragma once
#include <string>
#include <string_view>

// The contract's exit statuses.
enum ExitCode : int {
    kExitDone = 0,
    kExitUsage = 1,
    kExitFile = 2,
    kExitPort = 3,
    kExitNoDevice = 4,
    kExitMismatch = 5,
    kExitTooLarge = 6,
    kExitDiffers = 7,
    kExitIncomplete = 8,
    kExitLinkLost = 9,
    kExitInterrupted = 130,
};

struct Outcome {
    std::string_view name;
    int exit;
};

// What the message window's final text means for a script.
Outcome OutcomeOfText(const std::string& text);
inline constexpr Outcome kLinkLost{"link_lost", kExitLinkLost};
inline constexpr Outcome kStopped{"stopped", kExitInterrupted};
inline constexpr Outcome kPortError{"port_error", kExitPort};
inline constexpr Outcome kFileError{"file_error", kExitFile};
inline constexpr Outcome kSuccess{"success", kExitDone};
