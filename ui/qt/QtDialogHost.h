#pragma once
// The window layer on Qt 6 Widgets: builds the dialogs from their templates and carries the
// worker's calls over to the GUI thread, waiting for them as a sent message would.
#include "app/UpgradeApp.h"
#include "res/DialogTemplates.h"

#include <QDialog>
#include <QIcon>
#include <QPointer>

#include <functional>
#include <map>
#include <string>

class QComboBox;
class QMessageBox;
class QWidget;

class UpgradeWindow;

class QtDialogHost : public IDialogHost {
public:
    QtDialogHost();
    ~QtDialogHost() override;

    int DoModal(CUpgradeDlg& dlg) override;
    // Builds and shows the dialog without a modal loop of its own (for tests and embedding).
    QDialog* Show(CUpgradeDlg& dlg);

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

    QWidget* Control(int id) const;
    // Makes a message box wide enough that its caption is not cut.
    static void WidenForCaption(QMessageBox& box);
    QDialog* Window() const;

    // Tests answer the file dialog and the message boxes in place of an operator.
    std::function<bool(const FileDialogSpec&, std::string&)> fileDialogHook;
    std::function<void(const std::string& kind, const std::string& text, const std::string& caption)> boxHook;

private:
    void OnGuiThread(const std::function<void()>& call);
    // Applies change to combo box id on the GUI thread, without it counting as a selection.
    void ChangeCombo(int id, const std::function<void(QComboBox&)>& change);
    void Box(const std::string& kind, const std::string& text, const std::string& caption);

    QPointer<UpgradeWindow> m_window;
    CUpgradeDlg* m_dlg = nullptr;
    std::map<int, std::string> m_texts;  // exact texts, CR LF and all
    std::string m_aboutItem;
    bool m_filling = false;               // combo items added by the program are no selection
};

// Builds the controls of a template into parent, in dialog units of parent's font; the map
// gets the controls that have an id.
void BuildFromTemplate(const DialogTemplate& tmpl, QDialog* parent, std::map<int, QWidget*>& controls);
QIcon AppIcon();
