#include "ui/qt/UpgradeWindow.h"

#include "app/UpgradeDlg.h"
#include "ui/qt/QtDialogHost.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>

// About once a second: fast enough that a scanner plugged in shows up while the operator
// looks for it, cheap enough (one walk of /sys/class/tty) to go unnoticed.
constexpr int kPortPollMs = 1000;

UpgradeWindow::UpgradeWindow(CUpgradeDlg& dlg, QtDialogHost&) : m_dlg(dlg)
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAcceptDrops(true);
#ifndef _WIN32
    m_ports.Poll();  // the list the dialog starts with
    m_portsPending = !m_ports.Adapters().empty();  // which the dialog's own list has not
    connect(&m_portTimer, &QTimer::timeout, this, &UpgradeWindow::PollPorts);
    m_portTimer.start(kPortPollMs);
#endif
}

void UpgradeWindow::PollPorts()
{
    if (ending)
        return;
    if (m_ports.Poll())
        m_portsPending = true;
    if (m_portsPending)
        m_portsPending = !m_dlg.ApplyPorts(m_ports.Ports(), m_ports.Adapters());
}

QString UpgradeWindow::DroppableFile(const QMimeData* data) const
{
    const auto open = controls.find(IDC_OPEN_FILE);
    if (!data || !data->hasUrls() || data->urls().size() != 1 || open == controls.end() || !open->second->isEnabled())
        return {};
    const QUrl url = data->urls().front();
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

void UpgradeWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (!DroppableFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void UpgradeWindow::dropEvent(QDropEvent* event)
{
    const QString file = DroppableFile(event->mimeData());
    if (file.isEmpty())
        return;
    event->acceptProposedAction();
    m_dlg.OnDropFile(file.toStdString());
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
