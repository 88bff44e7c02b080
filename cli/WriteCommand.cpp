// write: the dialog's Upgrade, run by the same handler and the same worker.
#include "cli/Commands.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "release/Digest.h"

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
    session.Backend().HoldImageTo(fileOptions.sha256);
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
    Outcome outcome = session.Backend().CloseRequested() ? (dlg.m_nRefusedBlock >= 0 ? kBlockRefused : kLinkLost) : OutcomeOfText(text);
    outcome = AfterStopRequest(outcome, Interrupted());
    // What was loaded is what was (or would have been) written: the record names those bytes.
    const std::string loaded = g_nFileSize > 0 ? Sha256OfBytes(g_byImage, static_cast<std::size_t>(g_nFileSize)) : std::string();
    if (!session.Backend().RefusedImage().empty()) {
        std::cout << AsLines(text) << "\n";
        session.Json().Add("sha256", loaded).Add("product", dlg.m_strDeviceProduct);
        return session.Fail(kFileChanged, fileOptions.file + " is not the release: its bytes have SHA-256 " +
                                              session.Backend().RefusedImage() + ", not " + fileOptions.sha256 +
                                              "; nothing was written to the scanner");
    }
    if (const std::string reason = FailureReason(outcome, dlg.m_nRefusedBlock, options.port); !reason.empty())
        std::cerr << "kelmo_flash: " << reason << "\n";
    if (outcome.exit == kExitDiffers)
        ReportDifference(session, g_nBlockCount, dlg.m_nBlockSize);
    std::cout << AsLines(text) << "\n";
    session.Json().Add("resends", std::int64_t{dlg.m_nResends}).Add("product", dlg.m_strDeviceProduct).Add("sha256", loaded);
    return session.End(outcome);
}
