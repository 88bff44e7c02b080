/*
 * Keeps started children in one mutex-guarded list for KillAllChildren to walk.
 */
#include "cli/ChildProcess.h"

#include "cli/ChildRegistry.h"

#include <algorithm>
#include <mutex>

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

// The lock is held throughout, so Kill must not call UnregisterChild: the mutex is not recursive.
void KillAllChildren()
{
    std::lock_guard lock(g_mutex);
    for (ChildProcess* child : g_live)
        child->Kill();
}
