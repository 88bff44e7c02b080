/*
 * Runs the main dialog as a modal window and carries out on its controls what the CUpgradeDlg asks
 * for. Window messages reach MainProc, go on to Handle and are turned into OnMessage calls; the
 * dialog object answers through the control methods. Those go through OnGuiThread, which moves a
 * call from another thread to the window's thread and waits for it. DoModal sets the dialog object
 * and the thread id before the window exists, and WM_INITDIALOG supplies the handle the control
 * methods use. Texts are translated on their way to the screen, while m_texts keeps them as they
 * were set.
 */
#include "ui/win32/Win32DialogHost.h"

#include "platform/Utf16.h"
#include "res/Language.h"
#include "res/resource.h"
#include "res/DialogTemplates.h"
#include "ui/win32/TemplateBuilder.h"

#include <commctrl.h>
#include <commdlg.h>

#include <string>
#include <vector>

namespace {

// A call from the worker, carried to the window's thread by a sent message.
constexpr UINT WM_KELMO_CALL = WM_APP + 1;
constexpr UINT WM_KELMO_STARTED = WM_APP + 2;
constexpr UINT_PTR kPortTimer = 1;

// The program's file name without folder and extension: "C:\tools\kelmo_isp.exe" gives
// "kelmo_isp". The folder is cut first, so that a dot in a folder's name cannot be taken for the
// extension's.
std::string AppTitle()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name = path;
    if (const auto slash = name.find_last_of("\\/"); slash != std::string::npos)
        name = name.substr(slash + 1);
    if (const auto dot = name.rfind('.'); dot != std::string::npos)
        name = name.substr(0, dot);
    return name;
}

// What people read goes to the window as UTF-16, in their language.
std::wstring Shown(const std::string& text) { return Utf16(lang::Tr(text)); }

INT_PTR CALLBACK AboutProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_INITDIALOG)
        return TRUE;
    // IDCANCEL also stands for Escape and the close button, which the default dialog handling
    // turns into this command.
    if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        ::EndDialog(hwnd, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

Win32DialogHost::Win32DialogHost(HINSTANCE instance) : m_instance(instance)
{
    // The progress bar's window class has to be registered before DoModal: a dialog whose template
    // names an unknown class is not created.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    m_hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDR_MAINFRAME));
}

int Win32DialogHost::DoModal(CUpgradeDlg& dlg)
{
    // Both members are set before the box is made, because WM_INITDIALOG arrives inside the
    // DialogBoxIndirectParamA call and already needs them.
    m_dlg = &dlg;
    m_guiThread = GetCurrentThreadId();
    const std::vector<std::uint8_t> tmpl = BuildDialogTemplate(kUpgradeDialogTemplate, true);
    // The call returns only when the dialog has ended, so the local template bytes outlive their
    // use. The host travels as the parameter that WM_INITDIALOG hands to MainProc.
    return static_cast<int>(DialogBoxIndirectParamA(m_instance, reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), nullptr,
                                                    &MainProc, reinterpret_cast<LPARAM>(this)));
}

INT_PTR CALLBACK Win32DialogHost::MainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
        // Set before Handle runs, which uses m_hwnd from its first step on.
        reinterpret_cast<Win32DialogHost*>(lParam)->m_hwnd = hwnd;
    }
    auto* host = reinterpret_cast<Win32DialogHost*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    // Some messages, WM_SETFONT for one, come before WM_INITDIALOG; the host pointer is still null
    // then and they get the default handling.
    return host ? host->Handle(msg, wParam, lParam) : FALSE;
}

INT_PTR Win32DialogHost::Handle(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_INITDIALOG:
        PlaceStepLabels(m_hwnd);
        m_dlg->OnInitDialog();
        m_ports.Poll();  // the list the dialog starts with
        // The first Poll's answer is not looked at, so adapters already present are applied here;
        // later changes come with the timer.
        if (!m_ports.Adapters().empty())
            m_dlg->ApplyPorts(m_ports.Ports(), m_ports.Adapters());
        SetTimer(m_hwnd, kPortTimer, 1000, nullptr);
        // Posted and not called, so that onStarted runs from the message loop after the
        // initialisation has returned.
        if (onStarted)
            PostMessageA(m_hwnd, WM_KELMO_STARTED, 0, 0);
        // Quit has the focus at first, as it always had; Tab then goes through the steps.
        SetFocus(GetDlgItem(m_hwnd, IDOK));
        // FALSE keeps the focus set above; with TRUE the system would move it to the first tab
        // stop.
        return FALSE;
    case WM_TIMER:
        if (wParam != kPortTimer)
            return FALSE;
        if (m_ports.Poll())
            m_dlg->ApplyPorts(m_ports.Ports(), m_ports.Adapters());
        return TRUE;
    case WM_KELMO_STARTED:
        onStarted(*this);
        return TRUE;
    // lParam points at the caller's function object, which stays alive because the sender is
    // blocked until this returns.
    case WM_KELMO_CALL:
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return TRUE;
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        const int code = HIWORD(wParam);
        // Tested by id alone and before the notification codes, since Escape sends IDCANCEL
        // whether or not the dialog has such a button.
        if (id == IDCANCEL)
            return m_dlg->OnMessage({MessageKind::Cancel, id, 0});
        if (code == BN_CLICKED && (id == IDOK || id == IDC_OPEN_FILE || id == IDC_UPGRADE || id == IDC_NEWEST_RELEASE))
            return m_dlg->OnMessage({MessageKind::Clicked, id, 0});
        // Windows sends this only for a choice the user makes; CB_SETCURSEL from the program does
        // not lead here.
        if (code == CBN_SELCHANGE)
            return m_dlg->OnMessage({MessageKind::SelChange, id, 0});
        return FALSE;
    }
    case WM_SYSCOMMAND:
        // Everything but About is the system's own (move, close, ...).
        if ((wParam & 0xFFF0) != IDM_ABOUTBOX)
            return FALSE;
        m_dlg->OnMessage({MessageKind::SysCommand, 0, static_cast<unsigned>(wParam)});
        return TRUE;
    case WM_PAINT:
        // An open dialog is painted by the default handling; BeginPaint must not be called before
        // this test, as it would use up the update region.
        if (!IsIconic(m_hwnd))
            return FALSE;
        Paint();
        return TRUE;
    // One of the few messages whose answer a dialog procedure returns directly, so the handle is
    // not lost on the way.
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(m_hIcon);
    // TRUE stops the default handling, which would turn the close into an IDCANCEL command and
    // bring the dialog object a Cancel as well.
    case WM_CLOSE:
        m_dlg->OnMessage({MessageKind::Close, 0, 0});
        return TRUE;
    default:
        return FALSE;
    }
    (void)lParam;
}

void Win32DialogHost::Paint()
{
    // The minimised dialog draws its icon centred in the client area.
    PAINTSTRUCT ps;
    // BeginPaint also marks the area as painted; without it WM_PAINT would keep coming.
    HDC dc = BeginPaint(m_hwnd, &ps);
    SendMessageA(m_hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(m_hwnd, &rect);
    // The + 1 rounds an odd remainder up: a client width of 37 with an icon of 32 gives (5 + 1) /
    // 2 = 3.
    const int x = (rect.right - rect.left - cxIcon + 1) / 2;
    const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(m_hwnd, &ps);
}

void Win32DialogHost::OnGuiThread(const std::function<void()>& call)
{
    // Without a window, or on its own thread, the call runs directly. Otherwise SendMessageA
    // blocks until Handle has run it, which lets callers capture locals by reference and read
    // results afterwards. The window's thread must keep taking messages meanwhile: if it waited
    // for the worker without doing so, both would hang.
    if (!m_hwnd || GetCurrentThreadId() == m_guiThread)
        call();
    else
        SendMessageA(m_hwnd, WM_KELMO_CALL, 0, reinterpret_cast<LPARAM>(&call));
}

void Win32DialogHost::ShowControl(int id, bool show)
{
    OnGuiThread([=, this] { ShowWindow(GetDlgItem(m_hwnd, id), show ? SW_SHOW : SW_HIDE); });
}

void Win32DialogHost::RunOnWindowThread(const std::function<void()>& call) { OnGuiThread(call); }

void Win32DialogHost::EnableControl(int id, bool enable)
{
    OnGuiThread([=, this] {
        // GetFocus knows only the calling thread's focus, so the test below has to run on the
        // window's thread.
        HWND item = GetDlgItem(m_hwnd, id);
        // A disabled control that keeps the focus takes no key, and Escape with it: Quit
        // takes the focus, so that Escape stops an upgrade as it does on Linux.
        if (!enable && GetFocus() == item)
            SendMessageA(m_hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(m_hwnd, IDOK)), TRUE);
        ::EnableWindow(item, enable ? TRUE : FALSE);
    });
}

void Win32DialogHost::SetControlText(int id, const std::string& text)
{
    OnGuiThread([&, this] {
        // The text is kept untranslated for GetControlText to return. The map is touched only
        // inside OnGuiThread calls, so it needs no lock.
        m_texts[id] = text;
        SetDlgItemTextW(m_hwnd, id, Shown(text).c_str());
    });
}

std::string Win32DialogHost::GetControlText(int id)
{
    std::string text;
    OnGuiThread([&, this] {
        HWND item = GetDlgItem(m_hwnd, id);
        // The extra character is for the terminating NUL; the resize below cuts the string to what
        // was really copied.
        std::wstring wide(static_cast<std::size_t>(GetWindowTextLengthW(item)) + 1, L'\0');
        wide.resize(static_cast<std::size_t>(GetWindowTextW(item, wide.data(), static_cast<int>(wide.size()))));
        // Our own text comes back as it was set, in English, whatever language it is shown in.
        const auto it = m_texts.find(id);
        // If "Ready" was set and is shown as "Bereit", reading "Bereit" returns "Ready". Once the
        // control holds something else, that text itself is returned.
        text = it != m_texts.end() && Shown(it->second) == wide ? it->second : Utf8(wide);
    });
    return text;
}

void Win32DialogHost::ComboAddString(int id, const std::string& text)
{
    OnGuiThread([&, this] { SendDlgItemMessageW(m_hwnd, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Shown(text).c_str())); });
}

int Win32DialogHost::ComboGetCurSel(int id)
{
    // -1 is also what CB_GETCURSEL answers when nothing is chosen.
    int index = -1;
    OnGuiThread([&, this] { index = static_cast<int>(SendDlgItemMessageA(m_hwnd, id, CB_GETCURSEL, 0, 0)); });
    return index;
}

void Win32DialogHost::ComboResetContent(int id)
{
    OnGuiThread([&, this] { SendDlgItemMessageA(m_hwnd, id, CB_RESETCONTENT, 0, 0); });
}

void Win32DialogHost::ComboSetCurSel(int id, int index)
{
    // An index of -1 clears the choice. No CBN_SELCHANGE follows, so the dialog object gets no
    // SelChange message from this.
    OnGuiThread([&, this] { SendDlgItemMessageA(m_hwnd, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0); });
}

void Win32DialogHost::SetProgressPos(int id, int pos)
{
    OnGuiThread([=, this] { SendDlgItemMessageA(m_hwnd, id, PBM_SETPOS, static_cast<WPARAM>(pos), 0); });
}

void Win32DialogHost::AppMessageBox(const std::string& text)
{
    // With a hook set no box opens, so a scripted run never waits for a click; the first argument
    // tells which kind of box it would have been.
    if (boxHook)
        return boxHook("app", text);
    MessageBoxW(m_hwnd, Shown(text).c_str(), Shown(AppTitle()).c_str(), MB_OK | MB_ICONEXCLAMATION);
}

void Win32DialogHost::DialogMessageBox(const std::string& text, const std::string& caption)
{
    if (boxHook)
        return boxHook("dialog", text);
    MessageBoxW(m_hwnd, Shown(text).c_str(), Shown(caption).c_str(), MB_OK);
}

void Win32DialogHost::StopBox(const std::string& text)
{
    if (boxHook)
        return boxHook("file", text);
    MessageBoxW(m_hwnd, Shown(text).c_str(), Shown(AppTitle()).c_str(), MB_OK | MB_ICONSTOP);
}

bool Win32DialogHost::OpenFileDialog(const FileDialogSpec& request, std::string& path)
{
    if (fileDialogHook)
        return fileDialogHook(request, path);
    // One filter entry: text, NUL, pattern, NUL NUL.
    std::wstring filter = Shown(request.filterText);
    // The NULs are appended one by one, because a literal holding them would end at the first.
    filter.push_back(L'\0');
    filter += Shown(request.filterPattern);
    filter.push_back(L'\0');
    filter.push_back(L'\0');
    const std::wstring title = Shown(request.title);
    // Must start out empty: the file dialog takes what is in this buffer as the name to begin
    // with.
    wchar_t file[MAX_PATH] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hwnd;
    // The structure holds bare pointers, so filter, title and file have to live until
    // GetOpenFileNameW returns.
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrTitle = title.c_str();
    ofn.Flags = OFN_HIDEREADONLY | OFN_EXPLORER;
    // Cancelling and an error both end here, and path stays as the caller had it.
    if (!GetOpenFileNameW(&ofn))
        return false;
    path = Utf8(std::wstring_view(file));
    return true;
}

void Win32DialogHost::PostCloseRequest()
{
    // Posting returns at once from any thread; the close is handled later, when the window's
    // thread takes it from its queue.
    PostMessageA(m_hwnd, WM_CLOSE, 0, 0);
}

// The result becomes DoModal's return value. The inner call needs its :: to reach the Windows
// function and not this method again.
void Win32DialogHost::EndDialog(int result)
{
    ::EndDialog(m_hwnd, result);
}

bool Win32DialogHost::DispatchOneMessage(DWORD waitMs)
{
    MSG msg;
    // Takes a waiting message at once and waits, up to waitMs, only when there is none.
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Messages the worker sends are delivered inside the wait as well.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, waitMs, QS_ALLINPUT);
        // The wait can end for a sent message, which leaves nothing in the queue to take. False
        // therefore does not mean that the whole waitMs has passed.
        if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            return false;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    return true;
}

bool Win32DialogHost::AppendSystemMenuItem(unsigned command, const std::string& text)
{
    // FALSE asks for this window's own copy of the system menu, so the new item appears in no
    // other window.
    HMENU menu = GetSystemMenu(m_hwnd, FALSE);
    if (!menu)
        return false;
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, command, Shown(text).c_str());
    return true;
}

// The icon id is ignored: both sizes use the icon loaded in the constructor.
void Win32DialogHost::SetIcon(int, bool bigIcon)
{
    SendMessageA(m_hwnd, WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
}

void Win32DialogHost::ShowAboutBox()
{
    if (boxHook)
        return boxHook("about", "");
    // The bytes stay valid until the box is closed, as the call below is modal; the main dialog is
    // its owner and is disabled meanwhile.
    const std::vector<std::uint8_t> tmpl = BuildDialogTemplate(kAboutDialogTemplate, false);
    DialogBoxIndirectParamA(m_instance, reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), m_hwnd, &AboutProc, 0);
}
