#pragma once
#include "platform/WinTypes.h"

#include <atomic>
#include <thread>

using AFX_THREADPROC = UINT (*)(void*);

#ifndef _WIN32
inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
#endif

// A worker thread object that outlives its thread: created suspended, resumed once,
// joined before it is deleted.
class CWinThread {
public:
    CWinThread(AFX_THREADPROC proc, void* param) : m_pfnProc(proc), m_pParam(param) {}
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;
    ~CWinThread();

    DWORD ResumeThread();
    // Blocks until the thread procedure has returned (and the thread has finished).
    void WaitForEnd();
    // True once the thread procedure has returned.
    bool HasEnded() const { return m_bEnded.load(std::memory_order_acquire); }

    BOOL m_bAutoDelete = TRUE;

private:
    AFX_THREADPROC m_pfnProc;
    void* m_pParam;
    std::thread m_thread;
    bool m_bStarted = false;
    std::atomic<bool> m_bEnded{false};
};

// nPriority and nStackSize are accepted for the caller's sake; the defaults are what we use.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, void* param, int nPriority = THREAD_PRIORITY_NORMAL,
                           UINT nStackSize = 0, DWORD dwCreateFlags = 0);
