/*
 * Takes the operator from a chosen port to a running upgrade. A port that opens enables the data
 * kind, a chosen kind enables Open file, an accepted file arms Upgrade, and Upgrade starts the
 * worker thread. The steps share m_bFileOpened: a change of port or kind clears it, and OnUpgrade
 * goes no further without it, even if its button is still enabled.
 */
#include "app/DeskServices.h"
#include "app/UpgradeDlg.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "res/Texts.h"

namespace {

// "/data/a.bin" gives "a.bin"; a path without a slash comes back whole.
std::string BaseName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why a chosen file cannot be written, or empty when it can.
std::string RefusalOf(const std::string& path)
{
    std::int64_t size = 0;
    const std::string name = BaseName(path);
    switch (ProbeImageFile(path.c_str(), size)) {
    case LoadStatus::Ok:
        // An empty file probes as Ok, so its size has to be looked at separately.
        return size == 0 ? texts::Format(texts::kFileEmpty, name) : std::string();
    case LoadStatus::NotFound:
        return texts::Format(texts::kFileNotFound, name);
    case LoadStatus::AccessDenied:
        return texts::Format(texts::kFileAccessDenied, name);
    case LoadStatus::InUse:
        return texts::Format(texts::kFileSharingViolation, name);
    case LoadStatus::TooLarge:
        return texts::Format(texts::kFileTooLarge, name);
    case LoadStatus::NotAFile:
    case LoadStatus::ReadError:
        break;
    }
    return texts::Format(texts::kFileGenericError, name);
}

}  // namespace

void CUpgradeDlg::OnSelchangeComPort()
{
    // With nothing selected GetCurSel gives -1, which turns into a huge value here; the signed
    // test below rules that out first.
    const std::size_t chosen = static_cast<std::size_t>(m_cbComPort.GetCurSel());
    // Ports come first in the list, then adapters: with 3 ports and 2 adapters, item 4 is
    // m_adapters[1].
    if (m_cbComPort.GetCurSel() >= 0 && chosen >= PortTable().size() && chosen - PortTable().size() < m_adapters.size()) {
        // An adapter without a port: why, and what to do; there is nothing to open.
        CloseLink();
        // Ports count from 1, so 0 stands for none; OfferToFinishCut returns at once on it.
        m_nComPort = 0;
        m_bFileOpened = FALSE;
        m_cbDataKind.EnableWindow(FALSE);
        m_btnOpenFile.EnableWindow(FALSE);
        m_btnUpgrade.EnableWindow(FALSE);
        if (HasReleaseButton())
            m_btnNewestRelease.EnableWindow(FALSE);
        m_strMessage = m_adapters[chosen - PortTable().size()].Message();
        UpdateData(FALSE);
        return;
    }
    // Cleared before OfferToFinishCut, which may arm a release for the new port and set it again.
    m_bFileOpened = FALSE;
    m_nComPort = m_cbComPort.GetCurSel() + 1;
    if (ReopenPort()) {
        m_cbDataKind.EnableWindow(TRUE);
        if (HasReleaseButton())
            m_btnNewestRelease.EnableWindow(TRUE);
        OfferToFinishCut();
    }
}

void CUpgradeDlg::OnSelchangeDataKind()
{
    m_bFileOpened = FALSE;
    // Item 0 is kind 1 and item 1 is kind 2; ApplyOffer does the reverse when it selects a
    // release's kind.
    m_nDataKind = m_cbDataKind.GetCurSel() + 1;
    m_btnOpenFile.EnableWindow(TRUE);
}

void CUpgradeDlg::OnOpenFile() { OpenFile(nullptr); }

void CUpgradeDlg::OnDropFile(const std::string& path) { OpenFile(&path); }

// The earlier choice is dropped before the dialog opens, so cancelling or a refused file leaves
// nothing armed and OnUpgrade asks for a file.
void CUpgradeDlg::OpenFile(const std::string* dropped)
{
    ClearImageBuffers();
    m_bFileOpened = FALSE;
    // A hash left from an armed release would hold the operator's own file to that release's
    // bytes.
    m_strHeldSha256.clear();
    const std::size_t kind = m_nDataKind == 2 ? 1 : 0;
    const texts::DataKindText& settings = texts::kDataKinds[kind];
    m_nStartBlock = 0;
    g_nIdOffset = kProductIdOffset;

    std::string path;
    const FileDialogSpec request{std::string(settings.dialogTitle), std::string(settings.filterText),
                              std::string(settings.filterPattern)};
    if (dropped)
        path = *dropped;
    else if (!m_pBackend->OpenFileDialog(request, path))
        return;

    // A file that cannot be written must not leave an earlier choice armed.
    if (const std::string refusal = RefusalOf(path); !refusal.empty()) {
        m_pBackend->StopBox(refusal);
        return;
    }
    m_bFileOpened = TRUE;
    m_strFilePath = path;
    m_btnUpgrade.EnableWindow(TRUE);
}

void CUpgradeDlg::OnUpgrade()
{
    if (!m_bFileOpened) {
        m_pBackend->DialogMessageBox(std::string(texts::kPleaseOpenFile), std::string(texts::kUpgradeCaption));
        return;
    }
    if (m_bWaitingForWorker || ReleaseLookupRunning())  // a handshake, another Upgrade or a lookup decides
        return;
    if (!ReopenPort())
        return;

    if (m_pWorker) {
        // Upgrade comes back with the first of the worker's last sent calls: wait for the
        // rest without blocking them.
        ReapWorker();
        if (m_nEndRequested != 0) {
            // Quit came in meanwhile: the operator wants out, not another upgrade.
            CloseLink();
            EndNow(m_nEndRequested);
            return;
        }
    }
    m_strMessage.clear();
    m_strMessage += "We are connecting, please waiting...\r\n";
    m_strMessage += "\r\n";
    m_btnUpgrade.EnableWindow(FALSE);
    m_btnOpenFile.EnableWindow(FALSE);
    m_cbComPort.EnableWindow(FALSE);
    m_cbDataKind.EnableWindow(FALSE);
    if (HasReleaseButton())
        m_btnNewestRelease.EnableWindow(FALSE);
    UpdateData(FALSE);
    // m_nComPort counts from 1 and the table from 0: port 3 is entry 2. The range is checked
    // because the table may not hold that port.
    if (m_pDesk && m_nComPort >= 1 && static_cast<std::size_t>(m_nComPort) <= PortTable().size())
        m_pDesk->UpgradeStarted(PortTable()[static_cast<std::size_t>(m_nComPort - 1)], m_strFilePath, m_nDataKind, m_strHeldSha256);

    // Reset before the thread exists: a stop left set, such as the g_evStopQuery that
    // StopReleaseLookup sets, would otherwise be taken as meant for this run.
    g_evStopCheck.ResetEvent();
    g_evStopProgram.ResetEvent();
    g_evStopQuery.ResetEvent();
    g_evWorkerDone.ResetEvent();

    // Started suspended so that m_bAutoDelete is FALSE before the thread can run and end;
    // otherwise the thread object could delete itself while m_pWorker still points to it.
    m_pWorker = AfxBeginThread(UpgradeThreadProc, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    m_pWorker->m_bAutoDelete = FALSE;
    if (m_pWorker->ResumeThread() == static_cast<DWORD>(-1)) {
        // No thread to be had: give the operator the controls back with the port closed.
        delete m_pWorker;
        // Null means no worker to the other handlers. m_bFileOpened stays set, so the operator can
        // press Upgrade again with the same file.
        m_pWorker = nullptr;
        CloseLink();
        m_pBackend->AppMessageBox(std::string(texts::kNoThread));
        m_btnUpgrade.EnableWindow(TRUE);
        m_btnOpenFile.EnableWindow(TRUE);
        m_cbComPort.EnableWindow(TRUE);
        m_cbDataKind.EnableWindow(TRUE);
    }
}
