// write: the dialog's Upgrade, run by the same handler and the same worker.
#include "cli/Commands.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"

#include <atomic>
#include <iostream>
#include <thread>

int RunWrite(const CommonOptions& options, const FileOptions& fileOptions, bool noWait)
{
    Session session("write", options);
    CUpgradeDlg& dlg = session.Dlg();
    if (const int status = session.ChooseFile(fileOptions.file, fileOptions.kind); status != kExitDone)
        return status;
    dlg.m_bFileOpened = TRUE;  // confirmed
    dlg.m_nRampPauseMs = noWait ? 0 : 500;
    if (!session.OpenPort())
        return session.End(kPortError);
    dlg.CloseLink();  // Upgrade reopens it, exactly as the dialog does
    if (Interrupted())
        return session.Fail(kStopped, FailureReason(kStopped, -1, options.port));

    dlg.OnUpgrade();
    KeepStopRequest();  // Upgrade reset the signals: a Ctrl-C that came before must still count
    if (!dlg.m_pWorker)
        return session.End(kPortError);
    // The worker's done signal wakes us, and is set again for the stop handshake: no ticking
    // while a long upgrade runs. A handshake run from the queue may take the signal first;
    // then the worker is gone when it returns.
    std::atomic<bool> done{false}, over{false};
    std::thread waker([&] {
        while (!over && g_evWorkerDone.Wait(500) != WAIT_OBJECT_0) {
        }
        if (!over) {
            g_evWorkerDone.SetEvent();
            done = true;
            session.Backend().Post([] {});
        }
    });
    while (dlg.m_pWorker && !done && !dlg.m_pWorker->HasEnded())
        session.Backend().DispatchOneMessage(1000);
    over = true;
    waker.join();
    while (session.Backend().DispatchOneMessage(0)) {
    }
    dlg.StopWorker();

    if (session.Progress())
        session.Progress()->Finish();
    const std::string text = session.Backend().MessageText();
    Outcome outcome = session.Backend().CloseRequested() ? kLinkLost : OutcomeOfText(text);
    outcome = AfterStopRequest(outcome, Interrupted());
    if (const std::string reason = FailureReason(outcome, dlg.m_nRefusedBlock, options.port); !reason.empty())
        std::cerr << "kelmo_flash: " << reason << "\n";
    if (outcome.exit == kExitDiffers)
        ReportDifference(session, g_nBlockCount, dlg.m_nBlockSize);
    std::cout << AsLines(text) << "\n";
    session.Json().Add("resends", std::int64_t{dlg.m_nResends}).Add("product", dlg.m_strDeviceProduct);
    return session.End(outcome);
}
