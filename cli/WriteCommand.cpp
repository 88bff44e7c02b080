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

    dlg.OnUpgrade();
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
    Outcome outcome = OutcomeOfText(text);
    if (session.Backend().CloseRequested())
        outcome = kLinkLost;
    if (Interrupted())
        outcome = kStopped;
    if (outcome.exit == kExitLinkLost)
        std::cerr << "kelmo_flash: the scanner stopped answering while blocks were being written\n";
    if (outcome.exit == kExitDiffers)
        ReportDifference(session, g_nBlockCount, dlg.m_nBlockSize);
    std::cout << AsLines(text) << "\n";
    session.Json().Add("resends", std::int64_t{dlg.m_nResends});
    return session.End(outcome);
}
