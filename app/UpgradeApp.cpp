/*
 * Runs the dialog modally, with the desk set first because OnInitDialog consults it.
 */
#include "app/UpgradeApp.h"

BOOL CUpgradeApp::InitInstance()
{
    CUpgradeDlg dlg(&m_host);
    dlg.m_pDesk = m_desk;
    m_host.DoModal(dlg);
    return FALSE;
}
