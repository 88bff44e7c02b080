#pragma once
#include "link/PortWatcher.h"

#include <QDialog>
#include <QTimer>

#include <map>

class CUpgradeDlg;
class QtDialogHost;
class QMimeData;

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
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The one local file a drag carries, if Open file would take it now.
    QString DroppableFile(const QMimeData* data) const;
    void PollPorts();

    CUpgradeDlg& m_dlg;
    PortWatcher m_ports{true};  // with the adapters that have no port
    QTimer m_portTimer;
    bool m_portsPending = false;  // a change that waits for the worker to end
};
