#include "app/UpgradeDlg.h"
#include "engine/Signals.h"

void CUpgradeDlg::StopWorker()
{
    if (!m_pWorker)
        return;
    g_evStopCheck.SetEvent();
    g_evStopProgram.SetEvent();
    g_evStopQuery.SetEvent();
    // The worker may be waiting on a call it sent to this thread: keep them flowing.
    while (WaitForSingleObject(g_evWorkerDone, 0) != WAIT_OBJECT_0)
        m_pBackend->DispatchOneMessage(1);
    m_pWorker->WaitForEnd();
    delete m_pWorker;
    m_pWorker = nullptr;
}
