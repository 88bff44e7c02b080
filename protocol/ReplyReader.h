#pragma once
// One reader for every reply frame of the shape AA, echo, length (LE), payload, 8-bit sum.
// The four callers differ only in the rules below; each passes its own table row.
#include <cstddef>
#include <cstdint>

class IByteSource {
public:
    virtual ~IByteSource() = default;
    // Bytes placed in buf before the read deadline; 0 means nothing arrived.
    virtual int Receive(std::uint8_t* buf, std::uint16_t n) = 0;
    // Throws away input that is already waiting (after a refused reply, so that a stray
    // frame is not taken as the answer to the next request).
    virtual void DropPendingInput() {}
};

struct ReplyRules {
    std::uint8_t echo;            // the command just sent
    bool checksumWithPayload;     // payload and checksum in one read of L + 1 bytes
    bool emptyPayloadRefused;     // L = 0 is no answer; nothing more is read
    bool examineForeignDiscard;   // first byte not 0xAA: a failed discard read fails the exchange
    bool examineEchoDiscard;      // wrong echo: a failed discard read fails the exchange
    bool examinePayloadRead;      // payload read apart from the checksum: a failed read fails
    std::uint16_t requiredLength; // 0: any length; otherwise another length is refused
};

enum class ReplyStatus {
    Accepted,  // the frame answers the request and its checksum holds
    Refused,   // a frame that does not answer it, or one cut short, was consumed: ask again
    Failed,    // an examined read brought no byte before the deadline
};

struct ReplyResult {
    ReplyStatus status;
    std::uint16_t length;  // declared payload length of an accepted frame
};

// The payload (and, with checksumWithPayload, the checksum behind it) lands at the start of
// buf. A declared length that does not fit capacity is read and discarded, never stored.
ReplyResult ReadReply(IByteSource& source, const ReplyRules& rules, std::uint8_t* buf, std::size_t capacity);

// Reads and throws away count bytes. False when the first read brought nothing.
bool DiscardBytes(IByteSource& source, std::uint32_t count);
