/*
 * Runs a procedure on a std::thread that starts at ResumeThread, not at construction, and is
 * joined at the latest by the destructor.
 */
#include "platform/WinThread.h"

#include <system_error>

CWinThread::~CWinThread()
{
    // Destroying a std::thread that is still joinable would end the program.
    WaitForEnd();
}

DWORD CWinThread::ResumeThread()
{
    if (m_bStarted)
        return 0;
    m_bStarted = true;
    try {
        m_thread = std::thread([this] {
            m_pfnProc(m_pParam);
            // Paired with the acquire in HasEnded: whoever reads true also sees what the procedure
            // wrote.
            m_bEnded.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return static_cast<DWORD>(-1);
    }
    return 1;
}

void CWinThread::WaitForEnd()
{
    if (m_thread.joinable())
        m_thread.join();
}

CWinThread* AfxBeginThread(AFX_THREADPROC proc, void* param, int, UINT, DWORD dwCreateFlags)
{
    // Auto-deleting threads are not used: every caller keeps and deletes its thread object.
    auto* thread = new CWinThread(proc, param);
    if (!(dwCreateFlags & CREATE_SUSPENDED))
        thread->ResumeThread();
    return thread;
}
