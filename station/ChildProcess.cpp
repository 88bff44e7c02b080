/*
 * Keeps the mutex-guarded list of running children that KillAllChildren walks, and cuts the chunks
 * read from a child's pipes into whole lines for its handler.
 */
#include "station/ChildProcess.h"

#include "station/ChildProcessShared.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

std::mutex g_mutex;
std::vector<ChildProcess*> g_live;

}  // namespace

void RegisterChild(ChildProcess* child)
{
    std::lock_guard lock(g_mutex);
    g_live.push_back(child);
}

void UnregisterChild(ChildProcess* child)
{
    std::lock_guard lock(g_mutex);
    g_live.erase(std::remove(g_live.begin(), g_live.end(), child), g_live.end());
}

void KillAllChildren()
{
    std::lock_guard lock(g_mutex);
    for (ChildProcess* child : g_live)
        child->Kill();
}

void LineSplitter::Feed(const char* data, std::size_t n)
{
    m_pending.append(data, n);
    std::size_t start = 0;
    // Given "ab\r\ncd" this hands on "ab" and keeps "cd" for the next call. The CR is looked at
    // only once its LF is in, so a pair split over two reads still comes off.
    for (std::size_t nl; (nl = m_pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = m_pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        m_onLine(m_fromStderr, std::move(line), false);
    }
    m_pending.erase(0, start);
}

void LineSplitter::End()
{
    if (!m_pending.empty())
        m_onLine(m_fromStderr, std::exchange(m_pending, {}), false);
    m_onLine(m_fromStderr, {}, true);
}
