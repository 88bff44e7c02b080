#pragma once
#include "platform/WinTypes.h"

#include <condition_variable>
#include <mutex>

// Auto-reset event: a wait that sees it set also clears it, so one Set wakes one waiter once.
class CEvent {
public:
    CEvent() = default;
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    BOOL SetEvent();
    BOOL ResetEvent();
    // WAIT_OBJECT_0 when the event was set (and is now clear), WAIT_TIMEOUT otherwise.
    DWORD Wait(DWORD ms);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSignalled = false;
};

inline DWORD WaitForSingleObject(CEvent& ev, DWORD ms) { return ev.Wait(ms); }
