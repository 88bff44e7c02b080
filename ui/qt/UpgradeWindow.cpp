#include "ui/qt/UpgradeWindow.h"

#include "app/UpgradeDlg.h"
#include "ui/qt/QtDialogHost.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>

UpgradeWindow::UpgradeWindow(CUpgradeDlg& dlg, QtDialogHost&) : m_dlg(dlg)
{
    setAttribute(Qt::WA_DeleteOnClose, false);
}

void UpgradeWindow::closeEvent(QCloseEvent* event)
{
    if (ending) {
        event->accept();
        return;
    }
    event->ignore();
    m_dlg.OnMessage({MessageKind::Close, 0, 0});
}

void UpgradeWindow::reject()
{
    // Escape: the cancel command, which runs the stop handshake before the dialog ends.
    if (!ending)
        m_dlg.OnMessage({MessageKind::Cancel, IDCANCEL, 0});
}

void UpgradeWindow::contextMenuEvent(QContextMenuEvent* event)
{
    // There is no system menu to extend here: the About item lives in the dialog's own menu.
    if (aboutItem.isEmpty())
        return;
    QMenu menu(this);
    QAction* about = menu.addAction(aboutItem);
    if (menu.exec(event->globalPos()) == about)
        m_dlg.OnMessage({MessageKind::SysCommand, 0, IDM_ABOUTBOX});
}

void UpgradeWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F1 && !aboutItem.isEmpty()) {
        m_dlg.OnMessage({MessageKind::SysCommand, 0, IDM_ABOUTBOX});
        return;
    }
    QDialog::keyPressEvent(event);
}
