/*
 * Carries one command from its options to its exit status. The constructor ties the dialog, its
 * backend and the optional progress, event and trace outputs together; OpenPort and ChooseFile
 * then put the port and the file into the dialog, and End prints the collected JSON and gives the
 * status. A failed ChooseFile has already gone through End, while a failed OpenPort has only
 * printed its reason. The read-back comparison works on the global image buffers and adds its
 * findings to the same JSON, so it has to run before End.
 */
#include "cli/Session.h"
#include "res/Language.h"

#include "cli/PortAccess.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "link/PortNames.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// The backend takes raw pointers to the progress line and the event writer, so both must stay
// declared ahead of it in the class.
Session::Session(const char* command, const CommonOptions& options)
    : m_options(options),
      m_progress(!options.quiet && !options.events && StderrIsTerminal() ? std::make_unique<ProgressLine>(stderr) : nullptr),
      m_events(options.events ? std::make_unique<EventWriter>(stdout) : nullptr),
      m_backend(m_progress.get(), m_events.get()),
      m_dlg(&m_backend)
{
    // The dialog is built with the backend's address, so the backend can only learn the dialog's
    // here.
    m_backend.dialog = &m_dlg;
    m_dlg.UpdateData(FALSE);
    m_json.Add("command", command);
    if (options.events) {
        m_options.json = true;
        ListenForStop();
    }
    if (!options.trace.empty()) {
        m_trace = std::make_unique<TraceWriter>();
        // A trace that cannot be opened is reported but does not stop the command.
        if (m_trace->Open(options.trace))
            CSerialLink::SetTap(m_trace.get());
        else
            std::cerr << "kelmo_flash: cannot write the trace to " << options.trace << ": " << std::strerror(errno) << "\n";
    }
}

Session::~Session()
{
    // The tap is a raw pointer held outside the session; it is taken off here, before m_trace is
    // destroyed.
    CSerialLink::SetTap(nullptr);
}

void Session::ResetSignals()
{
    g_evStopCheck.ResetEvent();
    g_evStopProgram.ResetEvent();
    g_evStopQuery.ResetEvent();
    g_evWorkerDone.ResetEvent();
    // Comes last: any signal it set earlier would be cleared by the resets above.
    KeepStopRequest();
}

bool Session::OpenPort()
{
    std::string device, error;
    if (!ResolvePort(m_options.port, device, error)) {
        std::cerr << "kelmo_flash: " << lang::Tr(error) << "\n";
        return false;
    }
    // The table gets this one device, which the dialog then selects as port 1.
    SetPortTable({{device, "chosen on the command line", device}});
    m_dlg.m_nComPort = 1;
    if (m_dlg.ReopenPort())
        return true;
    std::cerr << "kelmo_flash: " << lang::Tr(DescribeOpenError(CSerialLink::LastOpenError(), device)) << "\n";
    return false;
}

// The reason must come in empty: the final status is read from it, so leftover text would turn a
// good file into kExitFile.
int CheckDataFile(const std::string& path, const std::string& kindOption, int& dataKind, std::int64_t& size, std::string& reason)
{
    dataKind = 1;
    if (!kindOption.empty()) {
        dataKind = kindOption == "dtc" ? 2 : 1;
    } else {
        const std::string lower = Lower(path);
        const auto ends = [&](const char* ext) {
            // The length test comes first, since the subtraction would wrap around for a path
            // shorter than the extension.
            return lower.size() >= std::strlen(ext) && lower.compare(lower.size() - std::strlen(ext), std::string::npos, ext) == 0;
        };
        if (ends(".krn"))
            dataKind = 1;
        else if (ends(".dtc"))
            dataKind = 2;
        else {
            reason = "cannot tell what " + path + " holds: give -k sof (software) or -k dtc (trouble codes)";
            return kExitUsage;
        }
    }
    size = 0;
    switch (ProbeImageFile(path.c_str(), size)) {
    case LoadStatus::Ok:
        if (size == 0)
            reason = path + " is empty: there is nothing to write";
        break;
    case LoadStatus::NotFound: reason = path + " was not found"; break;
    case LoadStatus::AccessDenied: reason = "access to " + path + " was denied"; break;
    case LoadStatus::InUse: reason = path + " is locked by another program"; break;
    case LoadStatus::NotAFile: reason = path + " is not a regular file"; break;
    case LoadStatus::TooLarge:
        reason = path + " has " + std::to_string(size) + " bytes; at most " + std::to_string(kMaxFileSize) + " can be written";
        break;
    case LoadStatus::ReadError: reason = path + " cannot be read"; break;
    }
    return reason.empty() ? kExitDone : kExitFile;
}

// The dialog and the buffers stay untouched until the file has passed its checks.
int Session::ChooseFile(const std::string& path, const std::string& kindOption)
{
    int dataKind = 1;
    std::int64_t size = 0;
    std::string reason;
    const int status = CheckDataFile(path, kindOption, dataKind, size, reason);
    if (status == kExitUsage)
        return Fail(kUsage, reason);
    // Rounds up to whole 512-byte blocks: 512 bytes give 1, 513 give 2.
    m_json.Add("file", path).Add("bytes", size).Add("blocks", (size + 511) / 512);
    if (!reason.empty()) {
        std::cerr << "kelmo_flash: " << lang::Tr(reason) << "\n";
        return End(kFileError);
    }
    ClearImageBuffers(static_cast<std::size_t>(size));
    g_nIdOffset = kProductIdOffset;
    m_dlg.m_nDataKind = dataKind;
    m_dlg.m_nStartBlock = 0;
    m_dlg.m_strFilePath = AbsolutePath(path);
    return kExitDone;
}

int Session::Fail(const Outcome& outcome, const std::string& reason)
{
    // The progress line shares stderr, so it is cleared before the reason is printed.
    if (m_progress)
        m_progress->Clear();
    if (!reason.empty())
        std::cerr << "kelmo_flash: " << lang::Tr(reason) << "\n";
    return End(outcome);
}

int Session::End(const Outcome& outcome)
{
    if (m_progress)
        m_progress->Finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    m_json.Add("outcome", std::string(outcome.name)).Add("exit", std::int64_t{outcome.exit}).Add("seconds", seconds);
    if (m_options.json)
        std::cout << m_json.Str() << "\n";
    std::cout.flush();
    MarkFinished();
    return outcome.exit;
}

Difference FindDifference(int blockCount, int blockSize)
{
    Difference d;
    for (int b = 0; b < blockCount; ++b) {
        const std::uint8_t* got = g_byReadBack + static_cast<std::size_t>(b) * blockSize;
        const std::uint8_t* want = g_byImage + static_cast<std::size_t>(b) * blockSize;
        if (std::memcmp(got, want, static_cast<std::size_t>(blockSize)) == 0)
            continue;
        if (d.firstBlock < 0) {
            d.firstBlock = b;
            // The blocks are known to differ, so the mismatch lies inside this one. With 512-byte
            // blocks, byte 5 of block 3 gives offset 1541.
            d.firstOffset = static_cast<long>(b) * blockSize + (std::mismatch(got, got + blockSize, want).first - got);
        }
        ++d.blocksDiffering;
    }
    return d;
}

void ReportDifference(Session& session, int blockCount, int blockSize)
{
    const Difference d = FindDifference(blockCount, blockSize);
    // Still -1 when every block matched: nothing is printed or added.
    if (d.firstBlock < 0)
        return;
    std::cerr << "kelmo_flash: read-back differs from the file in " << d.blocksDiffering << " of " << blockCount
              << " blocks; first at block " << d.firstBlock << ", file offset " << d.firstOffset << " (0x" << std::hex
              << d.firstOffset << std::dec << ")\n";
    session.Json()
        .AddObject("first_difference", nlohmann::ordered_json{{"block", d.firstBlock}, {"offset", d.firstOffset}})
        .Add("blocks_differing", std::int64_t{d.blocksDiffering});
}
