/*
 * Asks the backend for the About box, then answers IDOK regardless.
 */
#include "app/AboutDlg.h"

int CAboutDlg::DoModal()
{
    m_pBackend->ShowAboutBox();
    return IDOK;
}
