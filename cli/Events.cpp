#include "cli/Events.h"

#include "cli/Interrupts.h"

#include <iostream>
#include <thread>

void EventWriter::Progress(const UpgradeProgress& p)
{
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    const bool changed = static_cast<int>(p.phase) != m_phase;
    const bool done = p.bytesTotal > 0 && p.bytesDone == p.bytesTotal;
    if (!changed && !done && now - m_last < std::chrono::milliseconds(250))
        return;
    m_phase = static_cast<int>(p.phase);
    m_last = now;
    std::fprintf(m_out, "{\"event\":\"progress\",\"phase\":\"%s\",\"done\":%lld,\"total\":%lld}\n", PhaseName(p.phase),
                 static_cast<long long>(p.bytesDone), static_cast<long long>(p.bytesTotal));
    std::fflush(m_out);
}

void ListenForStop()
{
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line))
            if (line.rfind("stop", 0) == 0)
                break;
        OnInterrupt(StopRequest::Terminate);
    }).detach();
}

namespace {

void SkipSpace(const std::string& s, std::size_t& i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r'))
        ++i;
}

bool ReadString(const std::string& s, std::size_t& i, std::string& out)
{
    if (i >= s.size() || s[i] != '"')
        return false;
    for (++i; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size())
            return false;
        switch (s[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
            // Our writer escapes only control characters this way.
            if (i + 4 >= s.size())
                return false;
            out += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16));
            i += 4;
            break;
        default: out += s[i];
        }
    }
    return false;
}

// A number, a literal, or a nested object or array, as written.
bool ReadRaw(const std::string& s, std::size_t& i, std::string& out)
{
    int depth = 0;
    const std::size_t start = i;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            std::string ignored;
            if (!ReadString(s, i, ignored))
                return false;
            --i;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                break;
            --depth;
        } else if (c == ',' && depth == 0) {
            break;
        }
    }
    out = s.substr(start, i - start);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\r'))
        out.pop_back();
    return !out.empty();
}

}  // namespace

std::map<std::string, std::string> ParseJsonObject(const std::string& line)
{
    std::map<std::string, std::string> members;
    std::size_t i = 0;
    SkipSpace(line, i);
    if (i >= line.size() || line[i] != '{')
        return {};
    ++i;
    for (;;) {
        SkipSpace(line, i);
        if (i < line.size() && line[i] == '}')
            return members;
        std::string key, value;
        if (!ReadString(line, i, key))
            return {};
        SkipSpace(line, i);
        if (i >= line.size() || line[i++] != ':')
            return {};
        SkipSpace(line, i);
        const bool ok = i < line.size() && line[i] == '"' ? ReadString(line, i, value) : ReadRaw(line, i, value);
        if (!ok)
            return {};
        members[key] = value;
        SkipSpace(line, i);
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        if (i < line.size() && line[i] == '}')
            return members;
        return {};
    }
}
