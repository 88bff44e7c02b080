#pragma once
// The native Windows dialog: templates built in memory from res/, the worker's calls as real
// sent messages, the close request as a posted WM_CLOSE.
#include "app/UpgradeApp.h"
#include "link/PortWatcher.h"

#include <functional>
#include <map>
#include <string>

class Win32DialogHost : public IDialogHost {
public:
    explicit Win32DialogHost(HINSTANCE instance);

    int DoModal(CUpgradeDlg& dlg) override;

    void EnableControl(int id, bool enable) override;
    void SetControlText(int id, const std::string& text) override;
    std::string GetControlText(int id) override;
    void ComboAddString(int id, const std::string& text) override;
    int ComboGetCurSel(int id) override;
    void ComboResetContent(int id) override;
    void ComboSetCurSel(int id, int index) override;
    void SetProgressPos(int id, int pos) override;
    void AppMessageBox(const std::string& text) override;
    void DialogMessageBox(const std::string& text, const std::string& caption) override;
    void StopBox(const std::string& text) override;
    bool OpenFileDialog(const FileDialogSpec& request, std::string& path) override;
    void PostCloseRequest() override;
    void EndDialog(int result) override;
    bool DispatchOneMessage(DWORD waitMs) override;
    bool AppendSystemMenuItem(unsigned command, const std::string& text) override;
    void SetIcon(int iconId, bool bigIcon) override;
    void ShowAboutBox() override;
    void ShowControl(int id, bool show) override;
    void RunOnWindowThread(const std::function<void()>& call) override;

    HWND Window() const { return m_hwnd; }
    CUpgradeDlg* Dialog() const { return m_dlg; }

    // A scripted operator (for tests under Wine) answers the file dialog and the boxes, and
    // is called once the dialog has been initialised.
    std::function<bool(const FileDialogSpec&, std::string&)> fileDialogHook;
    std::function<void(const std::string& kind, const std::string& text)> boxHook;
    std::function<void(Win32DialogHost&)> onStarted;

private:
    static INT_PTR CALLBACK MainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(UINT msg, WPARAM wParam, LPARAM lParam);
    void OnGuiThread(const std::function<void()>& call);
    void Paint();

    HINSTANCE m_instance;
    HWND m_hwnd = nullptr;
    // The port list follows devices as they come and go: the enumeration looked at once a
    // second, as on Linux, rather than device notifications (which would still need it).
    PortWatcher m_ports{true};  // with the adapters that have no port
    DWORD m_guiThread = 0;
    HICON m_hIcon = nullptr;
    std::map<int, std::string> m_texts;  // as set, in English: what the program reads back
    CUpgradeDlg* m_dlg = nullptr;
};
