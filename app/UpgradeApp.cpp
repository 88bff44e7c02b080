/*
 * Builds the main dialog on the host and runs it modally.
 */
#include "app/UpgradeApp.h"

BOOL CUpgradeApp::InitInstance()
{
    CUpgradeDlg dlg(&m_host);
    m_host.DoModal(dlg);
    return FALSE;
}
