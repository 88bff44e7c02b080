/*
 * Passes the dialog's port calls on to m_link, turning success into 1 or 0, while ReceiveBytes
 * returns Read's own result. Only ReopenPort reports a failure to the operator.
 */
#include "app/UpgradeDlg.h"
#include "res/Texts.h"

int CUpgradeDlg::ReopenPort()
{
    m_link.Close();
    if (!m_link.Open(m_nComPort)) {
        m_pBackend->AppMessageBox(std::string(texts::kOpenPortFailed));
        return 0;
    }
    return 1;
}

int CUpgradeDlg::SendBytes(const std::uint8_t* data, std::uint16_t n)
{
    return m_link.Write(data, static_cast<std::int16_t>(n)) ? 1 : 0;
}

int CUpgradeDlg::ReceiveBytes(std::uint8_t* buffer, std::uint16_t n)
{
    return m_link.Read(buffer, static_cast<std::int16_t>(n));
}

void CUpgradeDlg::CloseLink()
{
    m_link.Close();
}
