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

// How much of a field arrived before the deadline. A field cut short leaves whatever the
// buffer held before in its place, so it can never be taken as part of an answer.
enum class Got { All, Nothing, Part };

Got ReadField(IByteSource& source, std::uint8_t* buf, std::uint16_t n)
{
    const int got = source.Receive(buf, n);
    return got <= 0 ? Got::Nothing : got < n ? Got::Part : Got::All;
}

std::uint16_t LengthOf(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }

// The rest of a frame that does not answer the request: its payload and checksum.
ReplyResult SkipFrame(IByteSource& source, std::uint16_t length, bool examined)
{
    if (length != 0 && !DiscardBytes(source, length + 1u) && examined)
        return kFailed;
    return Refused(source);
}

// A field every byte of which must arrive; false with the verdict in end when it did not:
// nothing at all is a failed read, a part of it a frame cut short.
bool ReadWhole(IByteSource& source, std::uint8_t* buf, std::uint16_t n, ReplyResult& end)
{
    switch (ReadField(source, buf, n)) {
    case Got::Nothing: end = kFailed; return false;
    case Got::Part: end = Refused(source); return false;
    case Got::All: break;
    }
    return true;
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
    ReplyResult end{};

    if (source.Receive(header, 1) == 0)
        return kFailed;
    unsigned sum = header[0];
    if (header[0] != kReplyMarker) {
        if (source.Receive(header, 1) == 0)
            return kFailed;
        if (!ReadWhole(source, header, 2, end))
            return end;
        return SkipFrame(source, LengthOf(header), rules.examineForeignDiscard);
    }

    if (source.Receive(header, 1) == 0)
        return kFailed;
    sum += header[0];
    if (header[0] != rules.echo) {
        if (!ReadWhole(source, header, 2, end))
            return end;
        return SkipFrame(source, LengthOf(header), rules.examineEchoDiscard);
    }

    if (!ReadWhole(source, header, 2, end))
        return end;
    sum += header[0] + header[1];
    const std::uint16_t length = LengthOf(header);

    // Every byte of an accepted reply arrived in this exchange: the buffers are reused, and a
    // frame cut short would otherwise be completed by the previous reply's tail.
    bool whole = true;
    std::uint8_t checksum = 0;
    if (rules.checksumWithPayload) {
        if (length == 0 && rules.emptyPayloadRefused)
            return Refused(source);
        if (length + 1u > capacity)
            return SkipFrame(source, length, true);
        if (!ReadWhole(source, buf, static_cast<std::uint16_t>(length + 1u), end))
            return end;
        checksum = buf[length];
    } else {
        if (length > capacity)
            return SkipFrame(source, length, rules.examinePayloadRead);
        if (length > 0) {
            const Got got = ReadField(source, buf, length);
            if (got == Got::Part)
                return Refused(source);
            if (got == Got::Nothing) {
                if (rules.examinePayloadRead)
                    return kFailed;
                whole = false;  // the checksum read below still decides between failure and retry
            }
        }
        if (source.Receive(&checksum, 1) == 0)
            return kFailed;
    }
    if (!whole)
        return Refused(source);
    for (std::uint16_t i = 0; i < length; ++i)
        sum += buf[i];

    if (rules.requiredLength != 0 && length != rules.requiredLength)
        return Refused(source);
    if (checksum != static_cast<std::uint8_t>(sum))
        return Refused(source);
    return {ReplyStatus::Accepted, length};
}
