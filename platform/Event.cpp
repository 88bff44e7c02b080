/*
 * A flag under a mutex carries the signal: SetEvent raises it and the Wait that finds it up lowers
 * it under the same lock, so a set made before the wait is not lost.
 */
#include "platform/Event.h"

#include <chrono>

BOOL CEvent::SetEvent()
{
    {
        std::lock_guard lock(m_mutex);
        m_bSignalled = true;
    }
    m_cv.notify_one();
    return TRUE;
}

BOOL CEvent::ResetEvent()
{
    std::lock_guard lock(m_mutex);
    m_bSignalled = false;
    return TRUE;
}

DWORD CEvent::Wait(DWORD ms)
{
    std::unique_lock lock(m_mutex);
    if (ms == INFINITE)
        m_cv.wait(lock, [this] { return m_bSignalled; });
    else if (ms > 0)
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bSignalled; });
    // With ms at 0 neither wait has run, and this just polls the flag.
    if (!m_bSignalled)
        return WAIT_TIMEOUT;
    m_bSignalled = false;
    return WAIT_OBJECT_0;
}
