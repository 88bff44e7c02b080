/*
 * Stands in for the window on a console. Control texts are kept in a map under a mutex, since the
 * worker calls in directly, while boxes go to stderr and progress to the line and the event
 * writer, where present. A close request is queued and runs when the queue is next dispatched.
 */
#include "cli/ConsoleBackend.h"
#include "res/Language.h"

#include "release/Digest.h"

#include <cstdio>

// Only a CR directly before an LF is dropped; a lone CR stays.
std::string AsLines(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

void ConsoleBackend::EnableControl(int, bool) {}

void ConsoleBackend::SetControlText(int id, const std::string& text)
{
    std::lock_guard lock(m_mutex);
    m_texts[id] = text;
}

std::string ConsoleBackend::GetControlText(int id)
{
    std::lock_guard lock(m_mutex);
    // An id never set gives an empty text, and the lookup adds it to the map, so reading needs the
    // lock too.
    return m_texts[id];
}

std::string ConsoleBackend::MessageText() { return GetControlText(IDC_MESSAGE); }

void ConsoleBackend::Box(const std::string& text)
{
    if (m_progress)
        m_progress->Clear();
    std::fprintf(stderr, "%s\n", AsLines(text).c_str());
    std::fflush(stderr);
}

void ConsoleBackend::AppMessageBox(const std::string& text) { Box(lang::Tr(text)); }

void ConsoleBackend::DialogMessageBox(const std::string& text, const std::string& caption)
{
    Box(lang::Tr(caption) + ": " + lang::Tr(text));
}

void ConsoleBackend::StopBox(const std::string& text) { Box(lang::Tr(text)); }

void ConsoleBackend::PostCloseRequest()
{
    m_closeRequested = true;
    // The dialog pointer is tested when the call runs, not when it is posted.
    m_queue.Post([this] {
        if (dialog)
            dialog->OnClose();
    });
}

// Without an expected hash every image passes. The hashes are compared as text, so letter case
// counts.
bool ConsoleBackend::ApproveImage(const std::uint8_t* data, std::int64_t size)
{
    if (m_expectSha256.empty())
        return true;
    const std::string actual = Sha256OfBytes(data, static_cast<std::size_t>(size));
    if (actual == m_expectSha256)
        return true;
    m_refusedSha256 = actual;
    return false;
}

void ConsoleBackend::OnProgress(const UpgradeProgress& progress)
{
    if (m_progress)
        m_progress->Update(progress);
    if (m_events)
        m_events->Progress(progress);
}
