#include "app/UpgradeDlg.h"
#include "engine/ProductRules.h"
#include "engine/ReplyRules.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "protocol/BuildCommand.h"
#include "res/Texts.h"

namespace {

// Block geometry that programming and verification use once a scanner has taken the file.
void SetGeometry(CUpgradeDlg& dlg)
{
    dlg.m_nBlockSize = 512;
    if (dlg.m_nDataKind == 1 || dlg.m_nDataKind == 2)
        dlg.m_nStartBlock = 0;
}

// An empty file (or one that is gone) has nothing to offer a scanner.
bool LoadForUpgrade(CUpgradeDlg& dlg)
{
    return dlg.LoadDataFile() == 1 && g_nFileSize > 0;
}

}  // namespace

int CUpgradeDlg::IdentifyDevice()
{
    m_progress.SetPos(0);
    ReportProgress(UpgradePhase::Identifying, 0, 0);
    if (!LoadForUpgrade(*this))
        return -1;

    std::uint8_t query[kPacketOverhead];
    BuildCommand(0, CMD_QUERY_DEVICE, nullptr, query);
    std::uint8_t reply[1024 + 1] = {};
    DlgByteSource link(*this);
    DeadlineByteSource source(link, kQueryLimitMs);
    ReplyResult result{};
    for (int refusals = 0;; ++refusals) {
        // A scanner that answers the query only with frames we cannot use may still know the
        // product check: give the fallback its turn.
        if (refusals == kMaxRefusals || source.Expired() || StopRequested(g_evStopQuery))
            return -1;
        if (!SendBytes(query, sizeof query))
            return -1;
        result = ReadReply(source, kQueryReply, reply, sizeof reply);
        if (result.status == ReplyStatus::Failed)
            return -1;
        if (result.status == ReplyStatus::Accepted)
            break;
    }

    m_strDeviceProduct = ProductIdText(reply);
    if (!ProductAccepted(reply, g_byImage + g_nIdOffset, true)) {
        m_pBackend->AppMessageBox(std::string(texts::kQueryMismatch));
        return 2;
    }
    const unsigned exponent = result.length == 1024 ? reply[15] : reply[4];
    if (TooLargeForFlash(g_nFileSize, exponent)) {
        m_pBackend->DialogMessageBox(std::string(texts::kQueryTooLarge), std::string(texts::kUpgradeCaption));
        return 0;
    }
    SetGeometry(*this);
    return 1;
}

int CUpgradeDlg::CheckProduct()
{
    if (!LoadForUpgrade(*this))
        return -1;

    std::uint8_t packet[4 + kPacketOverhead];
    BuildCommand(4, CMD_CHECK_PRODUCT, g_byImage + g_nIdOffset, packet);
    std::uint8_t reply[16] = {};
    bool answered = false;
    for (int attempt = 0; attempt < 11 && !answered; ++attempt) {
        if (StopRequested(g_evStopCheck))
            return -1;
        SendBytes(packet, sizeof packet);
        // Only an answer whose 9 bytes all came now counts: a short one would be completed
        // by zeros or an earlier answer, and a bare AA F2 would read as id 00000000.
        answered = ReceiveBytes(reply, 9) == 9 && reply[0] == kReplyMarker && reply[1] == CMD_CHECK_PRODUCT;
    }
    if (!answered)
        return -1;

    m_strDeviceProduct = ProductIdText(reply + 4);
    if (!ProductAccepted(reply + 4, g_byImage + g_nIdOffset, false)) {
        m_pBackend->AppMessageBox(std::string(texts::kCheckMismatch));
        return 2;
    }
    if (g_nFileSize > kFallbackSizeLimit) {
        m_pBackend->DialogMessageBox(std::string(texts::kCheckTooLarge), std::string(texts::kUpgradeCaption));
        return 0;
    }
    SetGeometry(*this);
    return 1;
}
