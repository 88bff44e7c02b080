/*
 * Connects the window to the dialog's members. OnMessage looks each message up in one table and
 * calls its handler, while UpdateData binds the controls and carries the message text between
 * m_strMessage and the window. OnInitDialog fills the lists and leaves only the port list to start
 * from. Quit, Escape and the close box all end through EndAfterHandshake, and the destructor stops
 * both threads.
 */
#include "app/UpgradeDlg.h"

#include "app/AboutDlg.h"
#include "app/DeskServices.h"
#include "link/PortNames.h"
#include "res/Texts.h"

namespace {

// Makes a handler without parameters fit the table's plain function pointer: the member is a
// template argument, so nothing has to be captured.
template <void (CUpgradeDlg::*Handler)()>
void Call(CUpgradeDlg& dlg, const DlgMessage&)
{
    (dlg.*Handler)();
}

// The entries with empty handlers still count as handled, since OnMessage returns true for them.
const MessageMapEntry kMessageMap[] = {
    {MessageKind::SysCommand, 0, [](CUpgradeDlg& d, const DlgMessage& m) { d.OnSysCommand(m.param); }},
    {MessageKind::Paint, 0, &Call<&CUpgradeDlg::OnPaint>},
    {MessageKind::QueryDragIcon, 0, [](CUpgradeDlg&, const DlgMessage&) {}},
    {MessageKind::Clicked, IDC_UPGRADE, &Call<&CUpgradeDlg::OnUpgrade>},
    {MessageKind::Clicked, IDC_OPEN_FILE, &Call<&CUpgradeDlg::OnOpenFile>},
    {MessageKind::Clicked, IDC_NEWEST_RELEASE, &Call<&CUpgradeDlg::OnNewestRelease>},
    {MessageKind::SelChange, IDC_COM_PORT, &Call<&CUpgradeDlg::OnSelchangeComPort>},
    {MessageKind::SelChange, IDC_DATA_KIND, &Call<&CUpgradeDlg::OnSelchangeDataKind>},
    {MessageKind::Destroy, 0, [](CUpgradeDlg&, const DlgMessage&) {}},
    {MessageKind::Close, 0, &Call<&CUpgradeDlg::OnClose>},
    // The framework's own routing of the Quit button and of Escape.
    {MessageKind::Clicked, IDOK, &Call<&CUpgradeDlg::OnOK>},
    {MessageKind::Cancel, 0, &Call<&CUpgradeDlg::OnCancel>},
};

}  // namespace

CUpgradeDlg::CUpgradeDlg(IWindowBackend* backend) : m_pBackend(backend) {}

// A std::thread that is still joinable when destroyed terminates the program, so even a finished
// lookup has to be joined here.
CUpgradeDlg::~CUpgradeDlg()
{
    // The worker and a release lookup hold a pointer to us: they must be gone first.
    StopReleaseLookup();
    StopWorker();
}

std::span<const MessageMapEntry> CUpgradeDlg::GetMessageMap() { return kMessageMap; }

// The first entry that fits wins, and an entry id of 0 fits any control. A click on a control
// without an entry returns false.
bool CUpgradeDlg::OnMessage(const DlgMessage& msg)
{
    for (const MessageMapEntry& entry : kMessageMap) {
        if (entry.kind == msg.kind && (entry.id == 0 || entry.id == msg.id)) {
            entry.handler(*this, msg);
            return true;
        }
    }
    return false;
}

// True reads the window's text into m_strMessage, false writes it out; a change to m_strMessage
// shows only after UpdateData(FALSE). The lists' selections are not exchanged: handlers ask the
// combo boxes themselves.
void CUpgradeDlg::DoDataExchange(bool bSaveAndValidate)
{
    DDX_Control(m_pBackend, IDC_DATA_KIND, m_cbDataKind);
    DDX_Control(m_pBackend, IDC_MESSAGE, m_editMessage);
    DDX_Control(m_pBackend, IDC_COM_PORT, m_cbComPort);
    DDX_Control(m_pBackend, IDC_PROGRESS, m_progress);
    DDX_Control(m_pBackend, IDC_UPGRADE, m_btnUpgrade);
    DDX_Control(m_pBackend, IDC_OPEN_FILE, m_btnOpenFile);
    DDX_Control(m_pBackend, IDC_NEWEST_RELEASE, m_btnNewestRelease);
    if (bSaveAndValidate)
        m_strMessage = m_editMessage.GetWindowText();
    else
        m_editMessage.SetWindowText(m_strMessage);
}

BOOL CUpgradeDlg::UpdateData(BOOL bSaveAndValidate)
{
    DoDataExchange(bSaveAndValidate != FALSE);
    return TRUE;
}

BOOL CUpgradeDlg::OnInitDialog()
{
    // This first exchange binds the control members, which the calls below rely on.
    UpdateData(FALSE);

    const std::string about(texts::kAboutMenuItem);
    if (!about.empty())
        m_pBackend->AppendSystemMenuItem(IDM_ABOUTBOX, about);
    m_pBackend->SetIcon(m_hIcon, true);
    m_pBackend->SetIcon(m_hIcon, false);

    for (std::string_view piece : texts::kHelpPieces)
        m_strMessage += piece;
    UpdateData(FALSE);

    for (const auto& kind : texts::kDataKinds)
        m_cbDataKind.AddString(std::string(kind.listItem));
    // Item i stands for port i + 1.
    for (const PortInfo& port : PortTable())
        m_cbComPort.AddString(port.name);

    // The handlers enable these as the steps are taken: a port that opens, then a kind, then a
    // file.
    m_btnUpgrade.EnableWindow(FALSE);
    m_btnOpenFile.EnableWindow(FALSE);
    m_cbDataKind.EnableWindow(FALSE);
    if (HasReleaseButton()) {
        m_pBackend->ShowControl(IDC_NEWEST_RELEASE, true);
        m_btnNewestRelease.EnableWindow(FALSE);  // a port first, as for every step
    }
    return TRUE;
}

void CUpgradeDlg::OnSysCommand(unsigned nID)
{
    // The system uses the low four bits of a system command itself, so they are masked off before
    // comparing: 0xF012 counts as 0xF010.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about(m_pBackend);
        about.DoModal();
    }
}

void CUpgradeDlg::OnPaint()
{
    // Painting, minimised or not, is the window backend's: it draws m_hIcon centred in the
    // minimised window where the platform has one.
}

// The three ways out differ only in the result the dialog ends with: IDOK for Quit, IDCANCEL for
// Escape and the close box.
void CUpgradeDlg::OnOK() { EndAfterHandshake(IDOK); }

void CUpgradeDlg::OnCancel() { EndAfterHandshake(IDCANCEL); }

void CUpgradeDlg::OnClose() { EndAfterHandshake(IDCANCEL); }

void CUpgradeDlg::ReportProgress(UpgradePhase phase, std::int64_t done, std::int64_t total)
{
    m_pBackend->OnProgress({phase, done, total});
}
