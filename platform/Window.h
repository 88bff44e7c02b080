#pragma once
// The window layer: control handles bound by id to a window backend. The dialog and the
// engine talk to controls only through these; a backend (Qt, console, test recorder) does
// the rest, and decides how a call from the worker reaches the window's own thread.
#include "platform/WinTypes.h"

#include <cstdint>
#include <functional>
#include <string>

struct FileDialogSpec {
    std::string title;
    std::string filterText;     // shown to the operator, e.g. "Text Files(*.krn)"
    std::string filterPattern;  // e.g. "*.krn"
};

enum class UpgradePhase { Identifying, Writing, Verifying, Finishing };

// Finer progress than the bar's 0..100, for front ends that show bytes and rates.
struct UpgradeProgress {
    UpgradePhase phase;
    std::int64_t bytesDone;
    std::int64_t bytesTotal;
};

class IWindowBackend {
public:
    virtual ~IWindowBackend() = default;

    // Control operations. When the worker calls them they complete on the window's thread
    // before the call returns, as a sent message would.
    virtual void EnableControl(int id, bool enable) = 0;
    virtual void SetControlText(int id, const std::string& text) = 0;
    virtual std::string GetControlText(int id) = 0;
    virtual void ComboAddString(int id, const std::string& text) = 0;
    virtual void ComboResetContent(int id) = 0;
    virtual void ComboSetCurSel(int id, int index) = 0;  // -1: none; the program's, not a choice
    virtual int ComboGetCurSel(int id) = 0;  // -1: no selection
    virtual void SetProgressPos(int id, int pos) = 0;

    // Application-wide box: exclamation icon, caption the executable's name, OK.
    virtual void AppMessageBox(const std::string& text) = 0;
    // Box owned by the dialog: given caption, no icon, OK.
    virtual void DialogMessageBox(const std::string& text, const std::string& caption) = 0;
    // A failure the operator must act on (a file that cannot be opened, an upgrade cut off):
    // stop icon, OK.
    virtual void StopBox(const std::string& text) = 0;
    // True with the chosen file's full path when the operator confirms.
    virtual bool OpenFileDialog(const FileDialogSpec& request, std::string& path) = 0;

    // Close request that does not wait (the dialog's close handling runs later).
    virtual void PostCloseRequest() = 0;
    virtual void EndDialog(int result) = 0;
    // Handles one pending message of the window's thread, waiting at most waitMs for one.
    virtual bool DispatchOneMessage(DWORD waitMs) = 0;

    // The system menu and the icons, where the platform has them.
    virtual bool AppendSystemMenuItem(unsigned /*command*/, const std::string& /*text*/) { return false; }
    virtual void SetIcon(int /*iconId*/, bool /*bigIcon*/) {}
    virtual void ShowAboutBox() {}
    virtual void OnProgress(const UpgradeProgress&) {}
    // The image as loaded for the upgrade, once the scanner has taken it and before its first
    // block: a front end that holds a release to its hash refuses bytes that are not it.
    virtual bool ApproveImage(const std::uint8_t* /*data*/, std::int64_t /*size*/) { return true; }
    // A control the template leaves hidden until the dialog has a use for it.
    virtual void ShowControl(int /*id*/, bool /*show*/) {}
    // Runs call on the window's thread and returns when it has run, as a sent message would.
    virtual void RunOnWindowThread(const std::function<void()>& call) { call(); }
};

class CWnd {
public:
    void Bind(IWindowBackend* backend, int id) { m_pBackend = backend; m_nID = id; }
    int GetDlgCtrlID() const { return m_nID; }
    BOOL EnableWindow(BOOL bEnable = TRUE);
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;

protected:
    IWindowBackend* m_pBackend = nullptr;
    int m_nID = 0;
};

class CButton : public CWnd {};
class CEdit : public CWnd {};

class CComboBox : public CWnd {
public:
    int AddString(const std::string& text);
    int GetCurSel() const;
    void ResetContent();
    int SetCurSel(int index);
};

class CProgressCtrl : public CWnd {
public:
    int SetPos(int pos);
};

// Binds a control member to its id, as data exchange does.
inline void DDX_Control(IWindowBackend* backend, int id, CWnd& control) { control.Bind(backend, id); }
