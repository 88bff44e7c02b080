/*
 * Forwards the calls on a control to its backend under the control's id. Until Bind has set a
 * backend, changes do nothing, text reads as empty and the selection as -1.
 */
#include "platform/Window.h"

BOOL CWnd::EnableWindow(BOOL bEnable)
{
    if (m_pBackend)
        m_pBackend->EnableControl(m_nID, bEnable != FALSE);
    return FALSE;
}

void CWnd::SetWindowText(const std::string& text)
{
    if (m_pBackend)
        m_pBackend->SetControlText(m_nID, text);
}

std::string CWnd::GetWindowText() const
{
    return m_pBackend ? m_pBackend->GetControlText(m_nID) : std::string();
}

int CComboBox::AddString(const std::string& text)
{
    if (m_pBackend)
        m_pBackend->ComboAddString(m_nID, text);
    // A fixed 0, not the index of the new entry.
    return 0;
}

int CComboBox::GetCurSel() const
{
    return m_pBackend ? m_pBackend->ComboGetCurSel(m_nID) : -1;
}

void CComboBox::ResetContent()
{
    if (m_pBackend)
        m_pBackend->ComboResetContent(m_nID);
}

int CComboBox::SetCurSel(int index)
{
    if (m_pBackend)
        m_pBackend->ComboSetCurSel(m_nID, index);
    return index;
}

int CProgressCtrl::SetPos(int pos)
{
    if (m_pBackend)
        m_pBackend->SetProgressPos(m_nID, pos);
    return 0;
}
