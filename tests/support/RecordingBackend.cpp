/*
 * Plays the window for the dialog and its worker and keeps a record of what they do to it. Control
 * changes and message boxes go through m_queue, so that the records change on the window's thread,
 * while close requests are posted and run later. A test scripts nextFile, dialog and onEnable,
 * pumps with RunUntilWorkerDone, then reads the records.
 */
#include "tests/support/RecordingBackend.h"

void RecordingBackend::EnableControl(int id, bool enable)
{
    m_queue.Send([=, this] {
        enabled[id] = enable;
        if (onEnable)
            onEnable(id, enable);
    });
}

void RecordingBackend::SetControlText(int id, const std::string& text)
{
    m_queue.Send([=, this] {
        texts[id] = text;
        // texts keeps just the latest text of a control; this list keeps the order of them all.
        if (id == IDC_MESSAGE)
            messageTexts.push_back(text);
    });
}

std::string RecordingBackend::GetControlText(int id)
{
    std::string text;
    // Capturing by reference relies on Send returning after the call has run.
    m_queue.Send([&] { text = texts[id]; });
    return text;
}

void RecordingBackend::ComboAddString(int id, const std::string& text)
{
    m_queue.Send([=, this] { comboItems[id].push_back(text); });
}

int RecordingBackend::ComboGetCurSel(int id)
{
    // Stays -1, no selection, for a combo whose selection was never set.
    int sel = -1;
    m_queue.Send([&] {
        if (auto it = selection.find(id); it != selection.end())
            sel = it->second;
    });
    return sel;
}

void RecordingBackend::ComboResetContent(int id)
{
    m_queue.Send([=, this] {
        comboItems[id].clear();
        selection[id] = -1;
    });
}

void RecordingBackend::ComboSetCurSel(int id, int index)
{
    m_queue.Send([=, this] { selection[id] = index; });
}

void RecordingBackend::SetProgressPos(int, int pos)
{
    m_queue.Send([=, this] { progress.push_back(pos); });
}

void RecordingBackend::AppMessageBox(const std::string& text)
{
    m_queue.Send([=, this] { boxes.push_back({"app", text, ""}); });
}

void RecordingBackend::DialogMessageBox(const std::string& text, const std::string& caption)
{
    m_queue.Send([=, this] { boxes.push_back({"dialog", text, caption}); });
}

void RecordingBackend::StopBox(const std::string& text)
{
    m_queue.Send([=, this] { boxes.push_back({"stop", text, ""}); });
}

bool RecordingBackend::OpenFileDialog(const FileDialogSpec& request, std::string& path)
{
    fileDialogs.push_back(request);
    // Without a scripted file the dialog counts as cancelled and path stays as it was.
    if (!nextFile)
        return false;
    path = *nextFile;
    return true;
}

void RecordingBackend::PostCloseRequest()
{
    // Posted, not sent: the caller carries on before OnClose runs.
    m_queue.Post([this] {
        ++closeRequests;
        if (dialog)
            dialog->OnClose();
    });
}

void RecordingBackend::EndDialog(int result) { endResult = result; }

bool RecordingBackend::DispatchOneMessage(DWORD waitMs) { return m_queue.DispatchOne(waitMs); }

void RecordingBackend::RunUntilWorkerDone(CUpgradeDlg& dlg)
{
    // The done signal is left for the handshake, which a posted close request may run.
    while (dlg.m_pWorker && !dlg.m_pWorker->HasEnded())
        m_queue.DispatchOne(5);
    // A wait of 0 empties the queue without blocking once it is dry.
    while (m_queue.DispatchOne(0)) {
    }
}
