#pragma once
// A window backend that records what the dialog and the worker do to the window. Like a real
// window it belongs to the thread that made it: calls the worker sends wait in its queue
// until that thread dispatches them.
#include "app/UpgradeDlg.h"
#include "platform/MessageQueue.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct RecordedBox {
    std::string kind;  // "app", "dialog", "file"
    std::string text;
    std::string caption;
};

class RecordingBackend : public IWindowBackend {
public:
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

    // Queues call for the window's thread, as a click the operator makes.
    void Post(std::function<void()> call) { m_queue.Post(std::move(call)); }

    // Pumps the window's messages until the worker thread has ended, then what it left queued.
    void RunUntilWorkerDone(CUpgradeDlg& dlg);

    // Script and record; read them on the window's thread.
    std::optional<std::string> nextFile;
    std::vector<FileDialogSpec> fileDialogs;
    std::map<int, bool> enabled;
    std::map<int, std::string> texts;
    std::map<int, std::vector<std::string>> comboItems;
    std::map<int, int> selection;
    std::vector<int> progress;
    std::vector<RecordedBox> boxes;
    std::vector<std::string> messageTexts;  // every text the message window was given
    int closeRequests = 0;
    std::optional<int> endResult;
    CUpgradeDlg* dialog = nullptr;  // receives posted close requests
    // Runs on the window's thread after each enable or disable, to act at that very moment.
    std::function<void(int id, bool enable)> onEnable;

private:
    CMessageQueue m_queue;
};
