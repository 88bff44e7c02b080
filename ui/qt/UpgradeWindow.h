#pragma once
#include <QDialog>

#include <map>

class CUpgradeDlg;
class QtDialogHost;

// The main dialog's window: routes its controls' notifications and the close, Escape and
// context-menu requests to the dialog's message map.
class UpgradeWindow : public QDialog {
    Q_OBJECT
public:
    UpgradeWindow(CUpgradeDlg& dlg, QtDialogHost& host);
    std::map<int, QWidget*> controls;
    bool ending = false;
    bool filling = false;
    QString aboutItem;  // the system-menu item, offered in the context menu and on F1

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    CUpgradeDlg& m_dlg;
};
