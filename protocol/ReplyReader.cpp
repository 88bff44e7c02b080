#include "protocol/ReplyReader.h"

#include "protocol/Commands.h"

#include <algorithm>

namespace {

ReplyResult Refused(IByteSource& source)
{
    source.DropPendingInput();
    return {ReplyStatus::Refused, 0};
}

constexpr ReplyResult kFailed{ReplyStatus::Failed, 0};

std::uint16_t LengthOf(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }

// The rest of a frame that does not answer the request: its payload and checksum.
ReplyResult SkipFrame(IByteSource& source, std::uint16_t length, bool examined)
{
    if (length != 0 && !DiscardBytes(source, length + 1u) && examined)
        return kFailed;
    return Refused(source);
}

}  // namespace

bool DiscardBytes(IByteSource& source, std::uint32_t count)
{
    std::uint8_t scratch[1024];
    bool any = false;
    while (count > 0) {
        const auto want = static_cast<std::uint16_t>(std::min<std::uint32_t>(count, sizeof scratch));
        const int got = source.Receive(scratch, want);
        if (got <= 0)
            break;
        any = true;
        count -= static_cast<std::uint32_t>(got);
        if (got < want)  // the deadline passed with the frame unfinished
            break;
    }
    return any;
}

ReplyResult ReadReply(IByteSource& source, const ReplyRules& rules, std::uint8_t* buf, std::size_t capacity)
{
    std::uint8_t header[2] = {0, 0};

    if (source.Receive(header, 1) == 0)
        return kFailed;
    unsigned sum = header[0];
    if (header[0] != kReplyMarker) {
        if (source.Receive(header, 1) == 0 || source.Receive(header, 2) == 0)
            return kFailed;
        return SkipFrame(source, LengthOf(header), rules.examineForeignDiscard);
    }

    if (source.Receive(header, 1) == 0)
        return kFailed;
    sum += header[0];
    if (header[0] != rules.echo) {
        if (source.Receive(header, 2) == 0)
            return kFailed;
        return SkipFrame(source, LengthOf(header), rules.examineEchoDiscard);
    }

    if (source.Receive(header, 2) == 0)
        return kFailed;
    sum += header[0] + header[1];
    const std::uint16_t length = LengthOf(header);

    std::uint8_t checksum = 0;
    if (rules.checksumWithPayload) {
        if (length == 0 && rules.emptyPayloadRefused)
            return Refused(source);
        if (length + 1u > capacity)
            return SkipFrame(source, length, true);
        if (source.Receive(buf, static_cast<std::uint16_t>(length + 1u)) == 0)
            return kFailed;
        checksum = buf[length];
    } else {
        if (length > capacity)
            return SkipFrame(source, length, rules.examinePayloadRead);
        if (length > 0 && source.Receive(buf, length) == 0 && rules.examinePayloadRead)
            return kFailed;
        if (source.Receive(&checksum, 1) == 0)
            return kFailed;
    }
    for (std::uint16_t i = 0; i < length; ++i)
        sum += buf[i];

    if (rules.requiredLength != 0 && length != rules.requiredLength)
        return Refused(source);
    if (checksum != static_cast<std::uint8_t>(sum))
        return Refused(source);
    return {ReplyStatus::Accepted, length};
}
