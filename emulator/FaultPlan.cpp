/*
 * Parses fault descriptions into rules and decides when a rule fires. The kKinds table ties each
 * kind to its name, default command and help text, and serves the parser, the help and FaultName
 * alike. ParseFaultRule fills a FaultRule from text; once added to a FaultPlan, it is matched by
 * Fires, which spends its count, or merely looked up by Find. The plan's random generator advances
 * in Fires, so a replay needs the same seed, rules and sequence of calls.
 */
#include "emulator/FaultPlan.h"

#include "protocol/Commands.h"

#include <cstdlib>
#include <sstream>

namespace emu {

namespace {

struct KindName {
    FaultKind kind;
    const char* name;
    int defaultCommand;  // -1: any
    const char* help;
};

// Every FaultKind needs a row here: FaultName dereferences the lookup without a null check.
const KindName kKinds[] = {
    {FaultKind::Refuse, "refuse", CMD_WRITE_BLOCK, "answer a block write with a refusal (count=k times)"},
    {FaultKind::Checksum, "checksum", -1, "reply with a wrong checksum"},
    {FaultKind::Echo, "echo", -1, "reply echoing another command"},
    {FaultKind::Garbage, "garbage", -1, "send a stray frame before the reply"},
    {FaultKind::Drop, "drop", -1, "send no reply"},
    {FaultKind::Oversize, "oversize", -1, "reply with a 1100-byte payload, larger than any host buffer"},
    {FaultKind::Silent, "silent", -1, "answer nothing after=N exchanges"},
    {FaultKind::HangUp, "hangup", -1, "close the line after=N exchanges"},
    {FaultKind::Flip, "flip", CMD_WRITE_BLOCK, "store a written block with one bit flipped"},
    {FaultKind::NoQuery, "noquery", CMD_QUERY_DEVICE, "never answer the query (the host falls back to the check)"},
    {FaultKind::Foreign, "foreign", -1, "report product id=HEX8 instead of our own"},
    {FaultKind::Cut, "cut", -1, "send only the first keep=N bytes of a reply (default: three quarters of it)"},
};

const KindName* Lookup(FaultKind kind)
{
    for (const auto& k : kKinds)
        if (k.kind == kind)
            return &k;
    return nullptr;
}

// The whole text must be a number: an empty string or trailing characters fail. The value is
// written even on failure, so callers must test the result.
bool ParseNumber(const std::string& text, long& value, int base = 10)
{
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, base);
    return !text.empty() && end && *end == '\0';
}

}  // namespace

const char* FaultName(FaultKind kind) { return Lookup(kind)->name; }

std::string FaultSyntaxHelp()
{
    std::ostringstream out;
    out << "KIND[:key=value,...]; keys: cmd=HEX (reply to this command only), block=N, at=N (the N-th\n"
           "exchange), after=N (silent, hangup), p=P (probability per reply, drawn from --seed),\n"
           "count=K (times it may fire, default 1; 0 or -1 for every time), id=HEX8 (foreign),\n"
           "keep=N (cut). Kinds:\n";
    for (const auto& k : kKinds)
        out << "  " << k.name << ": " << k.help << "\n";
    return out.str();
}

// Returns false at the first bad setting, with the rule already partly filled, so use the rule
// only on success. For example, "refuse:block=3,count=2" gives a rule for CMD_WRITE_BLOCK on block
// 3 that may fire twice.
bool ParseFaultRule(const std::string& text, FaultRule& rule, std::string& error)
{
    const auto colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const KindName* kind = nullptr;
    for (const auto& k : kKinds)
        if (name == k.name)
            kind = &k;
    if (!kind) {
        error = "unknown fault kind '" + name + "'";
        return false;
    }
    // Resets the caller's rule to defaults first, so nothing carries over from an earlier parse;
    // the settings that follow then override the kind's own defaults.
    rule = FaultRule{kind->kind};
    rule.command = kind->defaultCommand;
    // "Never answer the query" and "another product" hold for the whole session.
    if (kind->kind == FaultKind::NoQuery || kind->kind == FaultKind::Foreign)
        rule.count = -1;
    std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    std::istringstream items(rest);
    std::string item;
    while (std::getline(items, item, ',')) {
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        long number = 0;
        bool ok = true;
        if (key == "cmd") {
            ok = ParseNumber(value, number, 16) && number >= 0 && number <= 255;
            rule.command = static_cast<int>(number);
        } else if (key == "block") {
            ok = ParseNumber(value, rule.block) && rule.block >= 0;
        } else if (key == "at" || key == "after") {
            // Both keys set the same field, and the later one wins. The meaning depends on the
            // reader: Fires wants the exchange to equal it, while the device compares hang-up and
            // silence with "greater than".
            ok = ParseNumber(value, rule.after) && rule.after >= 0;
        } else if (key == "count") {
            ok = ParseNumber(value, rule.count);
            // Zero and negative counts are folded into -1, the one value the parser stores for "no
            // limit".
            if (rule.count <= 0)
                rule.count = -1;
        } else if (key == "p") {
            char* end = nullptr;
            rule.probability = std::strtod(value.c_str(), &end);
            // Zero is refused because a probability of 0 in a rule means that no draw is made at
            // all.
            ok = !value.empty() && *end == '\0' && rule.probability > 0 && rule.probability <= 1;
        } else if (key == "keep") {
            ok = ParseNumber(value, rule.keep) && rule.keep >= 0;
        } else if (key == "id") {
            // Demands exactly eight characters, so a shortened id is rejected instead of being
            // padded with zeros.
            ok = value.size() == 8 && ParseNumber(value, number, 16);
            rule.productId = static_cast<std::uint32_t>(number);
        } else {
            ok = false;
        }
        if (!ok) {
            error = "bad setting '" + item + "' in fault '" + text + "'";
            return false;
        }
    }
    // A probabilistic rule fires as often as it is drawn unless a count says otherwise.
    if (rule.probability > 0 && rest.find("count=") == std::string::npos)
        rule.count = -1;
    return true;
}

// The first rule that passes all tests wins, and later ones are neither counted nor drawn for. A
// negative field places no restriction. The returned pointer refers into the plan's own list, so a
// later Add may invalidate it.
const FaultRule* FaultPlan::Fires(FaultKind kind, std::uint8_t command, long block, long exchange)
{
    for (FaultRule& rule : m_rules) {
        if (rule.kind != kind || (rule.count >= 0 && rule.fired >= rule.count))
            continue;
        if (rule.command >= 0 && rule.command != command)
            continue;
        if (rule.block >= 0 && rule.block != block)
            continue;
        if (rule.after >= 0 && rule.after != exchange)
            continue;
        // Kept as the last test so that a rule ruled out by command, block or exchange uses no
        // random number; moving it would change what a given seed replays. The draw is below 1, so
        // p=1 passes whenever the rule is eligible.
        if (rule.probability > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) >= rule.probability)
            continue;
        ++rule.fired;
        return &rule;
    }
    return nullptr;
}

// Returns the first rule of the kind, ignoring its count and conditions, and spends nothing. The
// device uses it for hang-up and silence, which last from a point onward and do not hit a single
// reply.
const FaultRule* FaultPlan::Find(FaultKind kind) const
{
    for (const FaultRule& rule : m_rules)
        if (rule.kind == kind)
            return &rule;
    return nullptr;
}

}  // namespace emu
