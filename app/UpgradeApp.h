#pragma once
#include "app/UpgradeDlg.h"

// A window backend that can show the main dialog modally.
class IDialogHost : public IWindowBackend {
public:
    virtual int DoModal(CUpgradeDlg& dlg) = 0;
};

class CUpgradeApp {
public:
    explicit CUpgradeApp(IDialogHost& host, IDeskServices* desk = nullptr) : m_host(host), m_desk(desk) {}
    // Shows the dialog and returns FALSE when it ends: the application has nothing else to do.
    BOOL InitInstance();

private:
    IDialogHost& m_host;
    IDeskServices* m_desk;
};
