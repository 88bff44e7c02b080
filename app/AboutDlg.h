#pragma once
#include "platform/Window.h"

// The About box: no data of its own; the backend builds it from its template.
class CAboutDlg {
public:
    explicit CAboutDlg(IWindowBackend* backend) : m_pBackend(backend) {}
    int DoModal();

private:
    IWindowBackend* m_pBackend;
};
