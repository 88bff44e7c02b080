#include "cli/Outcome.h"

#include "res/Texts.h"

namespace {

struct TextOutcome {
    std::string_view text;
    Outcome outcome;
};

const TextOutcome kTextOutcomes[] = {
    {texts::kSuccess, {"success", kExitDone}},
    {texts::kFailed, {"verify_failed", kExitDiffers}},
    {texts::kAborted, {"aborted", kExitIncomplete}},
    {texts::kNoDevice, {"no_device", kExitNoDevice}},
    {texts::kMismatch, {"mismatch", kExitMismatch}},
    {texts::kTooLarge, {"too_large", kExitTooLarge}},
};

}  // namespace

Outcome OutcomeOfText(const std::string& text)
{
    for (const auto& entry : kTextOutcomes)
        if (entry.text == text)
            return entry.outcome;
    return kStopped;  // the worker ended without a verdict: only a stop does that
}
