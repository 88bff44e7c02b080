/*
 * Runs one upgrade on the worker thread: identify the scanner, write the blocks, read them back,
 * send the finish command, close the link and show the outcome. The dialog's methods do the
 * exchanges and return codes that are turned into texts and control states here. Each return goes
 * through Done, whose signal ReapWorker waits for before it deletes the worker.
 */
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
}

// Setting the done signal is the worker's last touch of the dialog on every way out.
UINT Done()
{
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
    // Only -1 leads to the fallback; a mismatch (2) or an oversized file (0) found by the query is
    // final.
    if (r < 0)
        r = dlg.CheckProduct();
    switch (r) {
    case 1:
        if (!dlg.Backend()->ApproveImage(g_byImage, g_nFileSize)) {
            EnableStepControls(dlg);
            return Done();
        }
        ShowText(dlg, texts::kReady);
        break;
    case 2:  // the operator must choose another file: only Quit is left
        ShowText(dlg, texts::kMismatch);
        return Done();
    case 0:
        ShowText(dlg, texts::kTooLarge);
        return Done();
    default:
        ShowText(dlg, texts::kNoDevice);
        EnableStepControls(dlg);
        return Done();
    }

    std::uint16_t block = 0;
    // On a lost link ProgramBlocks has already told the operator and asked the dialog to close, so
    // no text is shown here.
    if (dlg.ProgramBlocks(block) != ProgramOutcome::AllWritten)
        return Done();

    dlg.m_progress.SetPos(100);
    const int verified = dlg.VerifyBlocks();

    dlg.ReportProgress(UpgradePhase::Finishing, 0, 0);
    std::uint8_t payload[4];
    std::uint8_t packet[4 + kPacketOverhead];
    // block still holds the last number written, for example 199 after 200 blocks from 0.
    BlockNumberPayload(block, payload);
    BuildCommand(4, CMD_FINISH, payload, packet);
    // Sent whatever the read-back found, and before CloseLink takes the port away; no reply is
    // read.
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
            // Runs from 0 to 96 in steps of 4; the 100 is set after the loop, also when a stop
            // cuts it short.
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
    return Done();
}
