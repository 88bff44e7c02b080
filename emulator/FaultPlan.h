#pragma once
// What the emulated scanner does wrong, and when: each rule is tied to a block, to the n-th
// exchange, or drawn with a probability from a seeded generator so a run replays exactly.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace emu {

enum class FaultKind {
    Refuse,    // answer a write with a frame that is no acknowledgement, k times
    Checksum,  // reply with its checksum off by one
    Echo,      // reply echoing another command
    Garbage,   // a stray frame before the reply
    Drop,      // no reply at all
    Oversize,  // a reply whose length is larger than any host buffer
    Silent,    // stop answering after the n-th exchange
    HangUp,    // close the line after the n-th exchange
    Flip,      // store a written block with one bit flipped
    NoQuery,   // never answer the query, so the host falls back to the check
    Foreign,   // report another product id
    Cut,       // send only the first part of a reply, as a line that loses its tail
};

struct FaultRule {
    FaultKind kind;
    int command = -1;          // only replies to this command (-1: the kind's default)
    long block = -1;           // only this block number (-1: any)
    long after = -1;           // Silent/HangUp: after this many exchanges; others: at exchange n
    double probability = 0.0;  // > 0: fires with this chance at each eligible reply
    long count = 1;            // how many times it may fire (Refuse k times); -1: unlimited
    std::uint32_t productId = 0x12345678;  // Foreign
    long keep = -1;            // Cut: bytes of the reply that go out (-1: three quarters)
    long fired = 0;
};

const char* FaultName(FaultKind kind);

// "KIND[:key=value,...]" with keys cmd, block, at/after, p, count, id, keep. False with a reason.
bool ParseFaultRule(const std::string& text, FaultRule& rule, std::string& error);
std::string FaultSyntaxHelp();

class FaultPlan {
public:
    explicit FaultPlan(std::uint64_t seed = 1) : m_random(seed) {}
    void Add(const FaultRule& rule) { m_rules.push_back(rule); }

    // Whether a fault of this kind hits the reply to command about block at exchange n.
    // Draws from the generator only for probabilistic rules, in rule order.
    // The rule that fired, or null.
    const FaultRule* Fires(FaultKind kind, std::uint8_t command, long block, long exchange);
    const FaultRule* Find(FaultKind kind) const;

private:
    std::vector<FaultRule> m_rules;
    std::mt19937_64 m_random;
};

}  // namespace emu
