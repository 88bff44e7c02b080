/*
 * Translates the worker's final message into a named outcome with an exit code, and a failing
 * outcome into words for the operator. OutcomeOfText comes first, AfterStopRequest then corrects
 * it for a stop, and FailureReason explains the result. All of them work from their arguments and
 * constant tables, with no state kept between calls.
 */
#include "cli/Outcome.h"

#include "res/Texts.h"

namespace {

struct TextOutcome {
    std::string_view text;
    Outcome outcome;
};

// The whole text is the key: a message that differs from these by one character ends as stopped.
const TextOutcome kTextOutcomes[] = {
    {texts::kSuccess, {"success", kExitDone}},
    {texts::kFailed, {"verify_failed", kExitDiffers}},
    {texts::kAborted, {"aborted", kExitIncomplete}},
    {texts::kNoDevice, {"no_device", kExitNoDevice}},
    {texts::kMismatch, {"mismatch", kExitMismatch}},
    {texts::kTooLarge, {"too_large", kExitTooLarge}},
};

}  // namespace

std::string UnknownOutcome(const std::string& name)
{
    std::string all;
    for (const std::string_view known : kOutcomeNames) {
        if (known == name)
            return {};
        all += (all.empty() ? "" : ", ") + std::string(known);
    }
    // At most 64 characters of the given name are repeated.
    return "'" + name.substr(0, 64) + "' is not an outcome; the outcomes are " + all;
}

Outcome OutcomeOfText(const std::string& text)
{
    for (const auto& entry : kTextOutcomes)
        if (entry.text == text)
            return entry.outcome;
    return kStopped;  // the worker ended without a verdict: only a stop does that
}

// After a stop, no_device becomes stopped while success stays success. Link_lost and block_refused
// also stand, through the default case.
Outcome AfterStopRequest(const Outcome& worker, bool stopRequested)
{
    if (!stopRequested)
        return worker;
    switch (worker.exit) {
    case kExitNoDevice:    // identification stopped
    case kExitIncomplete:  // read-back stopped
    case kExitInterrupted:
        return kStopped;
    default:
        return worker;
    }
}

std::string FailureReason(const Outcome& outcome, long refusedBlock, const std::string& port)
{
    const std::string block = std::to_string(refusedBlock);
    switch (outcome.exit) {
    case kExitNoDevice:
        return "no scanner answered on " + port + ": is it plugged in, switched on and in upgrade mode?";
    case kExitIncomplete:
        // Block 0 can be refused too, so zero must count as a block.
        if (refusedBlock >= 0)
            return "the scanner gave no usable copy of block " + block +
                   " however often it was asked; the flash was not verified: upgrade it again";
        return "the scanner stopped answering while its flash was being read back; the flash was not verified: "
               "upgrade it again";
    // block_refused shares this exit code and so gets no text here either.
    case kExitLinkLost:  // the worker's box has said why
        return {};
    case kExitInterrupted:
        return "stopped before the work was done";
    default:
        return {};
    }
}
