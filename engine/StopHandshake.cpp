#include "app/UpgradeDlg.h"
#include "engine/Signals.h"

bool CUpgradeDlg::StopWorker()
{
    // Messages keep flowing while we wait, so a second Quit, Escape, close box or the worker's
    // own close request can land here again. Only the outermost wait owns the worker; a
    // nested one would take its done signal and delete it under the outer wait.
    if (m_bWaitingForWorker)
        return false;
    if (!m_pWorker)
        return true;
    g_evStopCheck.SetEvent();
    g_evStopProgram.SetEvent();
    g_evStopQuery.SetEvent();
    ReapWorker();
    return true;
}

void CUpgradeDlg::ReapWorker()
{
    m_bWaitingForWorker = true;
    // The worker may be waiting on a call it sent to this thread: keep them flowing.
    while (WaitForSingleObject(g_evWorkerDone, 0) != WAIT_OBJECT_0 && !m_pWorker->HasEnded())
        m_pBackend->DispatchOneMessage(1);
    m_pWorker->WaitForEnd();
    delete m_pWorker;
    m_pWorker = nullptr;
    m_bWaitingForWorker = false;
}

void CUpgradeDlg::EndAfterHandshake(int result)
{
    StopReleaseLookup();
    if (!StopWorker()) {
        // Asked again while a wait is under way: the outer handler ends the dialog.
        if (m_nEndRequested == 0)
            m_nEndRequested = result;
        return;
    }
    EndNow(result);
}

void CUpgradeDlg::EndNow(int result)
{
    m_nEndRequested = 0;
    if (result == IDOK)
        UpdateData(TRUE);
    m_pBackend->EndDialog(result);
}
