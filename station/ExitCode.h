#pragma once
// kelmo_flash's exit statuses: what each command ends with, and what a station reads from
// the upgrades it runs.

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
    kExitSomeFailed = 10,  // station: at least one scanner's upgrade failed
    kExitInterrupted = 130,
};
