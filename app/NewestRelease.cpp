// The newest-release button and the offer to finish a cut upgrade: the desk's releases, armed
// in the dialog as if the operator had opened the file.
#include "app/DeskServices.h"
#include "app/UpgradeDlg.h"
#include "engine/ProductQuery.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "res/Texts.h"

bool CUpgradeDlg::HasReleaseButton() const { return m_pDesk && m_pDesk->HasIndex(); }

void CUpgradeDlg::OnNewestRelease()
{
    if (!HasReleaseButton() || ReleaseLookupRunning() || (m_pWorker && !m_pWorker->HasEnded()) || m_bWaitingForWorker)
        return;
    if (m_releaseThread.joinable())
        m_releaseThread.join();
    if (!ReopenPort())
        return;
    m_bFileOpened = FALSE;
    m_strHeldSha256.clear();
    m_btnUpgrade.EnableWindow(FALSE);
    m_btnOpenFile.EnableWindow(FALSE);
    m_btnNewestRelease.EnableWindow(FALSE);
    m_cbComPort.EnableWindow(FALSE);
    m_cbDataKind.EnableWindow(FALSE);
    m_progress.SetPos(0);
    m_strMessage = std::string(texts::kAskingProduct);
    UpdateData(FALSE);
    g_evStopQuery.ResetEvent();
    m_bReleaseCancel = false;
    m_bReleaseDone = false;
    m_releaseThread = std::thread([this] { LookUpNewestRelease(); });
}

void CUpgradeDlg::LookUpNewestRelease()
{
    ReleaseOffer offer;
    ProductAnswer answer;
    const bool found = AskProduct(*this, answer);
    CloseLink();
    if (m_bReleaseCancel) {
        offer.message = texts::kLookupStopped;
    } else if (!found) {
        offer.message = texts::kNoScannerOnPort;
    } else {
        offer = m_pDesk->Newest(
            answer.product, [this](int percent) { m_progress.SetPos(percent); }, [this] { return m_bReleaseCancel.load(); });
    }
    m_pBackend->RunOnWindowThread([this, &offer] { ApplyOffer(offer); });
    m_bReleaseDone = true;
}

void CUpgradeDlg::ApplyOffer(const ReleaseOffer& offer)
{
    m_strMessage = offer.message;
    UpdateData(FALSE);
    m_cbComPort.EnableWindow(TRUE);
    m_cbDataKind.EnableWindow(TRUE);
    m_btnOpenFile.EnableWindow(TRUE);
    m_btnNewestRelease.EnableWindow(HasReleaseButton());
    if (!offer.ok) {
        // Every refusal leaves nothing armed: Upgrade stays off until a file is opened.
        m_progress.SetPos(0);
        m_btnUpgrade.EnableWindow(FALSE);
        return;
    }
    // As Open file does with the file the operator confirms, the data kind the release's.
    ClearImageBuffers();
    m_nDataKind = offer.dataKind;
    m_cbDataKind.SetCurSel(offer.dataKind - 1);
    m_nStartBlock = 0;
    g_nIdOffset = kProductIdOffset;
    m_strFilePath = offer.path;
    m_strHeldSha256 = offer.sha256;
    m_bFileOpened = TRUE;
    m_btnUpgrade.EnableWindow(TRUE);
}

void CUpgradeDlg::StopReleaseLookup()
{
    if (!m_releaseThread.joinable())
        return;
    m_bReleaseCancel = true;
    g_evStopQuery.SetEvent();
    // The lookup's calls to the window complete on this thread: keep them flowing.
    while (!m_bReleaseDone)
        m_pBackend->DispatchOneMessage(10);
    m_releaseThread.join();
}

void CUpgradeDlg::OfferToFinishCut()
{
    if (!m_pDesk || m_nComPort < 1 || static_cast<std::size_t>(m_nComPort) > PortTable().size())
        return;
    ReleaseOffer offer;
    if (!m_pDesk->CutOffer(PortTable()[static_cast<std::size_t>(m_nComPort - 1)], offer))
        return;
    if (offer.ok) {
        ApplyOffer(offer);
        return;
    }
    m_strMessage = offer.message;  // said, with nothing armed: the release is not here
    UpdateData(FALSE);
}
