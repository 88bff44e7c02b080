/*
 * Asks the Linux kernel whether its clock is synchronised; a failed call or another platform gives
 * an empty optional.
 */
#include "journal/ClockSync.h"

#ifdef __linux__
#include <sys/timex.h>
#endif

std::optional<bool> ClockSynced()
{
#ifdef __linux__
    timex tx{};  // modes 0: only asks
    const int state = adjtimex(&tx);
    if (state < 0)
        return std::nullopt;
    return state != TIME_ERROR && !(tx.status & STA_UNSYNC);
#else
    return std::nullopt;
#endif
}
