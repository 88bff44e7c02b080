// Arbitrary device bytes into the reply reader, with each caller's rules and buffer.
#include "engine/ReplyRules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes from the fuzzer as the link would deliver them; a read past the end gets nothing,
// as from a silent device.
class FuzzSource : public IByteSource {
public:
    FuzzSource(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    int Receive(std::uint8_t* buf, std::uint16_t n) override
    {
        const std::size_t take = std::min<std::size_t>(n, m_size - m_at);
        std::memcpy(buf, m_data + m_at, take);
        m_at += take;
        return static_cast<int>(take);
    }
    void DropPendingInput() override {}
    bool Done() const { return m_at >= m_size; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

struct Caller {
    ReplyRules rules;
    std::size_t capacity;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const Caller kCallers[] = {
        {kQueryReply, 1025}, {kProgramSelectReply, 1040}, {kProgramWriteReply, 1040},
        {kVerifySelectReply, 1024}, {VerifyReadReply(512), 1024},
    };
    const Caller& caller = kCallers[data[0] % 5];
    FuzzSource source(data + 1, size - 1);
    // A guard zone behind the buffer: the reader must never write into it.
    std::uint8_t buf[1040 + 64];
    std::memset(buf, 0xA5, sizeof buf);
    for (int exchange = 0; exchange < 64 && !source.Done(); ++exchange) {
        const ReplyResult r = ReadReply(source, caller.rules, buf, caller.capacity);
        for (std::size_t i = caller.capacity; i < sizeof buf; ++i)
            if (buf[i] != 0xA5)
                std::abort();
        if (r.status == ReplyStatus::Accepted && r.length + (caller.rules.checksumWithPayload ? 1u : 0u) > caller.capacity)
            std::abort();
        if (r.status == ReplyStatus::Failed)
            break;
    }
    return 0;
}
