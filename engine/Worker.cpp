#include "app/DeskServices.h"
#include "app/UpgradeDlg.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "protocol/BuildCommand.h"
#include "protocol/Commands.h"
#include "platform/Tick.h"
#include "res/Texts.h"

namespace {

void ShowText(CUpgradeDlg& dlg, std::string_view text)
{
    dlg.m_editMessage.SetWindowText(std::string(text));
}

void EnableStepControls(CUpgradeDlg& dlg)
{
    dlg.m_btnUpgrade.EnableWindow(TRUE);
    dlg.m_btnOpenFile.EnableWindow(TRUE);
    dlg.m_cbComPort.EnableWindow(TRUE);
    dlg.m_cbDataKind.EnableWindow(TRUE);
    if (dlg.m_pDesk && dlg.m_pDesk->HasIndex())
        dlg.m_btnNewestRelease.EnableWindow(TRUE);
}

// Setting the done signal is the worker's last touch of the dialog on every way out; the desk's
// journal hears the outcome just before.
UINT Done(CUpgradeDlg& dlg, std::string_view outcome)
{
    if (dlg.m_pDesk)
        dlg.m_pDesk->UpgradeEnded(outcome);
    g_evWorkerDone.SetEvent();
    return 0;
}

}  // namespace

UINT UpgradeThreadProc(void* pParam)
{
    CUpgradeDlg& dlg = *static_cast<CUpgradeDlg*>(pParam);
    dlg.m_nResends = 0;
    dlg.m_nRefusedBlock = -1;
    dlg.m_strDeviceProduct.clear();
    dlg.m_progress.SetPos(0);

    int r = dlg.IdentifyDevice();
    if (r < 0)
        r = dlg.CheckProduct();
    switch (r) {
    case 1:
        if (!dlg.Backend()->ApproveImage(g_byImage, g_nFileSize)) {
            EnableStepControls(dlg);
            return Done(dlg, "file_changed");
        }
        // A release armed by the desk is written as it was verified, or not at all.
        if (!dlg.m_strHeldSha256.empty() && dlg.m_pDesk && !dlg.m_pDesk->IsRelease(g_byImage, g_nFileSize, dlg.m_strHeldSha256)) {
            ShowText(dlg, "The release's file has changed since it was verified: nothing was written. Press the newest-release button again.\r\n");
            EnableStepControls(dlg);
            return Done(dlg, "file_changed");
        }
        ShowText(dlg, texts::kReady);
        break;
    case 2:  // the operator must choose another file: only Quit is left
        ShowText(dlg, texts::kMismatch);
        return Done(dlg, "mismatch");
    case 0:
        ShowText(dlg, texts::kTooLarge);
        return Done(dlg, "too_large");
    default:
        ShowText(dlg, texts::kNoDevice);
        EnableStepControls(dlg);
        return Done(dlg, "no_device");
    }

    std::uint16_t block = 0;
    if (const ProgramOutcome programmed = dlg.ProgramBlocks(block); programmed != ProgramOutcome::AllWritten)
        return Done(dlg, programmed == ProgramOutcome::Stopped ? "stopped" : dlg.m_nRefusedBlock >= 0 ? "block_refused" : "link_lost");

    dlg.m_progress.SetPos(100);
    const int verified = dlg.VerifyBlocks();

    dlg.ReportProgress(UpgradePhase::Finishing, 0, 0);
    std::uint8_t payload[4];
    std::uint8_t packet[4 + kPacketOverhead];
    BlockNumberPayload(block, payload);
    BuildCommand(4, CMD_FINISH, payload, packet);
    dlg.SendBytes(packet, sizeof packet);
    dlg.CloseLink();

    switch (verified) {
    case 1:
        for (int k = 0; k < 25; ++k) {
            if (dlg.m_nRampPauseMs > 0)
                Sleep(dlg.m_nRampPauseMs);
            // The upgrade is complete and the port closed: a Quit need not sit out the ramp.
            if (StopRequested(g_evStopQuery))
                break;
            dlg.m_progress.SetPos(4 * k);
        }
        dlg.m_progress.SetPos(100);
        ShowText(dlg, texts::kSuccess);
        break;
    case 0:
        dlg.m_progress.SetPos(100);
        ShowText(dlg, texts::kFailed);
        break;
    default:
        ShowText(dlg, texts::kAborted);
        break;
    }
    EnableStepControls(dlg);
    return Done(dlg, verified == 1 ? "success" : verified == 0 ? "verify_failed" : "aborted");
}
