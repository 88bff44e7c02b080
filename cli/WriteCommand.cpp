// write: the dialog's Upgrade, run by the same handler and the same worker.
#include "cli/Commands.h"
#include "image/ImageBuffers.h"

#include <iostream>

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
    while (dlg.m_pWorker && !dlg.m_pWorker->HasEnded())
        session.Backend().DispatchOneMessage(50);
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
