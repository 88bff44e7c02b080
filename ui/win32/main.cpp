// kelmo_isp.exe: the operator's upgrade dialog, native on Windows.
#include "app/UpgradeApp.h"
#include "res/Version.h"
#include "ui/win32/FitCheck.h"
#include "ui/win32/Win32DialogHost.h"
#include "res/Language.h"
#include "update/DeskReleases.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// --operator PORT KIND FILE RESULT: a scripted operator for tests. Chooses the port list's
// item PORT, data kind KIND (1 or 2) and FILE, presses Upgrade, and when the worker has ended
// writes the message window's text and every box to RESULT, then presses Quit.
struct Script {
    int port = 0;
    int kind = 1;
    std::string file;
    std::string result;
    std::string boxes;
};
Script g_script;
Win32DialogHost* g_host = nullptr;

void CALLBACK PollWorker(HWND hwnd, UINT, UINT_PTR timer, DWORD)
{
    CUpgradeDlg* dlg = g_host->Dialog();
    if (!dlg->m_pWorker || !dlg->m_pWorker->HasEnded())
        return;
    KillTimer(hwnd, timer);
    std::ofstream out(g_script.result, std::ios::binary);
    out << g_script.boxes << "message window:\n" << g_host->GetControlText(IDC_MESSAGE) << "\n";
    out.close();
    dlg->OnMessage({MessageKind::Clicked, IDOK, 0});
}

void RunScript(Win32DialogHost& host)
{
    CUpgradeDlg& dlg = *host.Dialog();
    dlg.m_nRampPauseMs = 0;
    SendDlgItemMessageA(host.Window(), IDC_COM_PORT, CB_SETCURSEL, static_cast<WPARAM>(g_script.port - 1), 0);
    dlg.OnMessage({MessageKind::SelChange, IDC_COM_PORT, 0});
    SendDlgItemMessageA(host.Window(), IDC_DATA_KIND, CB_SETCURSEL, static_cast<WPARAM>(g_script.kind - 1), 0);
    dlg.OnMessage({MessageKind::SelChange, IDC_DATA_KIND, 0});
    dlg.OnMessage({MessageKind::Clicked, IDC_OPEN_FILE, 0});
    // Upgrade pressed as from the keyboard: with the focus on it when it is disabled.
    SetFocus(GetDlgItem(host.Window(), IDC_UPGRADE));
    dlg.OnMessage({MessageKind::Clicked, IDC_UPGRADE, 0});
    SetTimer(host.Window(), 1, 100, &PollWorker);
}

// --newest PORT RESULT: chooses port PORT, presses the newest-release button, and once the
// lookup has ended presses Upgrade when it was armed; the message window after the lookup and
// at the end go to RESULT.
void CALLBACK PollLookup(HWND hwnd, UINT, UINT_PTR timer, DWORD)
{
    CUpgradeDlg* dlg = g_host->Dialog();
    if (dlg->ReleaseLookupRunning())
        return;
    KillTimer(hwnd, timer);
    g_script.boxes += "after the lookup:\n" + g_host->GetControlText(IDC_MESSAGE) + "\n";
    if (!IsWindowEnabled(GetDlgItem(hwnd, IDC_UPGRADE))) {
        std::ofstream(g_script.result, std::ios::binary) << g_script.boxes << "upgrade: not armed\n";
        dlg->OnMessage({MessageKind::Clicked, IDOK, 0});
        return;
    }
    SetFocus(GetDlgItem(hwnd, IDC_UPGRADE));
    dlg->OnMessage({MessageKind::Clicked, IDC_UPGRADE, 0});
    SetTimer(hwnd, 1, 100, &PollWorker);
}

void RunNewest(Win32DialogHost& host)
{
    CUpgradeDlg& dlg = *host.Dialog();
    dlg.m_nRampPauseMs = 0;
    HWND button = GetDlgItem(host.Window(), IDC_NEWEST_RELEASE);
    g_script.boxes += std::string("newest-release button: ") + (IsWindowVisible(button) ? "shown" : "hidden") + "\n";
    SendDlgItemMessageA(host.Window(), IDC_COM_PORT, CB_SETCURSEL, static_cast<WPARAM>(g_script.port - 1), 0);
    dlg.OnMessage({MessageKind::SelChange, IDC_COM_PORT, 0});
    dlg.OnMessage({MessageKind::Clicked, IDC_NEWEST_RELEASE, 0});
    SetTimer(host.Window(), 2, 100, &PollLookup);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    Win32DialogHost host(instance);
    g_host = &host;
    if (__argc == 2 && std::string(__argv[1]) == "--version") {
        // A GUI program has no console of its own: say it in a box.
        MessageBoxA(nullptr, (std::string("kelmo_isp ") + kKelmoVersion).c_str(), "kelmo_isp", MB_OK);
        return 0;
    }
    if (__argc == 3 && std::string(__argv[1]) == "--fit")
        return RunFitCheck(instance, __argv[2]);
    if (__argc == 6 && std::string(__argv[1]) == "--operator") {
        g_script = {std::atoi(__argv[2]), std::atoi(__argv[3]), __argv[4], __argv[5], ""};
        host.fileDialogHook = [](const FileDialogSpec& request, std::string& path) {
            g_script.boxes += "file dialog: " + request.title + " | " + request.filterText + " | " + request.filterPattern + "\n";
            path = g_script.file;
            return true;
        };
        host.boxHook = [](const std::string& kind, const std::string& text) { g_script.boxes += kind + " box: " + text + "\n"; };
        host.onStarted = &RunScript;
    }
    if (__argc == 4 && std::string(__argv[1]) == "--newest") {
        g_script = {std::atoi(__argv[2]), 1, "", __argv[3], ""};
        host.boxHook = [](const std::string& kind, const std::string& text) { g_script.boxes += kind + " box: " + text + "\n"; };
        host.onStarted = &RunNewest;
    }
    UpdateSettings settings;
    std::string error;
    LoadConfig(settings, error);  // a config that cannot be read leaves the newest-release button out
    lang::Use(lang::Choose("", settings.lang));  // "lang = ..." in the config, else the user's UI language
    DeskReleases desk(settings);
    CUpgradeApp app(host, &desk);
    app.InitInstance();
    return 0;
}
