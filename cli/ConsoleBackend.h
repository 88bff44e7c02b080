#pragma once
// The window layer on a console: the message window's text is kept for the end of the run,
// message boxes become lines on stderr, the progress bar a redrawn line. A console has no
// thread of its own, so calls from the worker complete right where they are made.
#include "app/UpgradeDlg.h"
#include "cli/Events.h"
#include "cli/ProgressLine.h"
#include "platform/MessageQueue.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

class ConsoleBackend : public IWindowBackend {
public:
    ConsoleBackend(ProgressLine* progress, EventWriter* events) : m_progress(progress), m_events(events) {}

    void EnableControl(int id, bool enable) override;
    void SetControlText(int id, const std::string& text) override;
    std::string GetControlText(int id) override;
    void ComboAddString(int, const std::string&) override {}
    int ComboGetCurSel(int) override { return -1; }
    void ComboResetContent(int) override {}
    void ComboSetCurSel(int, int) override {}
    void SetProgressPos(int, int) override {}
    void AppMessageBox(const std::string& text) override;
    void DialogMessageBox(const std::string& text, const std::string& caption) override;
    void StopBox(const std::string& text) override;
    bool OpenFileDialog(const FileDialogSpec&, std::string&) override { return false; }
    void PostCloseRequest() override;
    void EndDialog(int result) override { m_endResult = result; }
    bool DispatchOneMessage(DWORD waitMs) override { return m_queue.DispatchOne(waitMs); }
    void OnProgress(const UpgradeProgress& progress) override;
    bool ApproveImage(const std::uint8_t* data, std::int64_t size) override;

    // Bytes that are not these (a SHA-256 in hex) are refused before the first block.
    void HoldImageTo(std::string sha256) { m_expectSha256 = std::move(sha256); }
    // The SHA-256 of the refused image; empty when none was refused.
    const std::string& RefusedImage() const { return m_refusedSha256; }

    // Runs call on the main thread the next time it dispatches (Ctrl-C's handshake).
    void Post(std::function<void()> call) { m_queue.Post(std::move(call)); }

    std::string MessageText();
    bool CloseRequested() const { return m_closeRequested.load(); }
    CUpgradeDlg* dialog = nullptr;

private:
    void Box(const std::string& text);

    ProgressLine* m_progress;
    EventWriter* m_events;
    CMessageQueue m_queue;
    std::mutex m_mutex;
    std::map<int, std::string> m_texts;
    std::atomic<bool> m_closeRequested{false};
    int m_endResult = 0;
    std::string m_expectSha256, m_refusedSha256;
};

// "a\r\nb" as the lines a message window would show.
std::string AsLines(const std::string& text);
