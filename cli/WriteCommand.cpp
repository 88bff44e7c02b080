// write: the dialog's Upgrade, run by the same handler and the same worker.
#include "cli/Commands.h"
#include "res/Language.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "cli/PortAccess.h"
#include "journal/Journal.h"
#include "release/Digest.h"
#include "update/DeskJournal.h"

#include <atomic>
#include <iostream>
#include <thread>

namespace {

// The desk's record of this upgrade: kept as it starts and as it ends, so that a scanner cut off
// half-written is known again by its USB identity.
class DeskRecord {
public:
    DeskRecord(const CommonOptions& options, const FileOptions& file, const nlohmann::ordered_json& extra, const char* command)
        : m_on(!options.events)  // a station's child: the station keeps its own journal
    {
        if (!m_on)
            return;
        m_record = extra.is_object() ? extra : nlohmann::ordered_json::object();
        m_record["upgrade_id"] = NewUuid();
        m_record["command"] = command;
        if (const PortInfo port = PortIdentity(options.port); !port.device.empty()) {
            m_record["port"] = port.device;
            if (port.IsUsb()) {
                m_record["usb_id"] = port.UsbId();
                m_record["serial"] = port.serial;
                m_record["location"] = port.location;
            }
        }
        m_record["file"] = AbsolutePath(file.file);
    }
    void Started(const std::string& sha256, std::int64_t size, int dataKind)
    {
        if (!m_on)
            return;
        m_record["sha256"] = sha256;
        m_record["size"] = size;
        m_record["kind"] = dataKind == 2 ? "dtc" : "sof";
        Keep("started");
    }
    void Ended(const Outcome& outcome)
    {
        if (m_on && m_started)
            Keep(std::string(outcome.name));
    }

private:
    void Keep(const std::string& outcome)
    {
        m_record["outcome"] = outcome;
        m_started = true;
        std::string error;
        if (!KeepDeskRecord(m_record, error))
            std::cerr << "kelmo_flash: the desk's journal: " << error << " (a cut upgrade of this scanner will not be recognised)\n";
    }
    bool m_on;
    bool m_started = false;
    nlohmann::ordered_json m_record;
};

}  // namespace

int RunWrite(const CommonOptions& options, const FileOptions& fileOptions, bool noWait, const nlohmann::ordered_json& extra,
             const char* command)
{
    Session session(command, options);
    if (extra.is_object())
        for (const auto& [key, value] : extra.items())
            session.Json().AddObject(key, value);
    CUpgradeDlg& dlg = session.Dlg();
    if (const int status = session.ChooseFile(fileOptions.file, fileOptions.kind); status != kExitDone)
        return status;
    DeskRecord desk(options, fileOptions, extra, command);
    dlg.m_bFileOpened = TRUE;  // confirmed
    session.Backend().HoldImageTo(fileOptions.sha256);
    dlg.m_nRampPauseMs = noWait ? 0 : 500;
    if (!session.OpenPort())
        return session.End(kPortError);
    dlg.CloseLink();  // Upgrade reopens it, exactly as the dialog does
    if (Interrupted())
        return session.Fail(kStopped, FailureReason(kStopped, -1, options.port));

    {
        std::int64_t size = 0;
        ProbeImageFile(dlg.m_strFilePath.c_str(), size);
        desk.Started(fileOptions.sha256.empty() ? Sha256OfFile(dlg.m_strFilePath) : fileOptions.sha256, size, dlg.m_nDataKind);
    }
    dlg.OnUpgrade();
    KeepStopRequest();  // Upgrade reset the signals: a Ctrl-C that came before must still count
    if (!dlg.m_pWorker) {
        desk.Ended(kPortError);
        return session.End(kPortError);
    }
    // The worker's done signal wakes us, and is set again for the stop handshake: no ticking
    // while a long upgrade runs. A handshake run from the queue may take the signal first;
    // then the worker is gone when it returns.
    std::atomic<bool> done{false}, over{false};
    std::thread waker([&] {
        while (!over && g_evWorkerDone.Wait(500) != WAIT_OBJECT_0) {
        }
        if (!over) {
            g_evWorkerDone.SetEvent();
            done = true;
            session.Backend().Post([] {});
        }
    });
    while (dlg.m_pWorker && !done && !dlg.m_pWorker->HasEnded())
        session.Backend().DispatchOneMessage(1000);
    over = true;
    waker.join();
    while (session.Backend().DispatchOneMessage(0)) {
    }
    dlg.StopWorker();

    if (session.Progress())
        session.Progress()->Finish();
    const std::string text = session.Backend().MessageText();
    Outcome outcome = session.Backend().CloseRequested() ? (dlg.m_nRefusedBlock >= 0 ? kBlockRefused : kLinkLost) : OutcomeOfText(text);
    outcome = AfterStopRequest(outcome, Interrupted());
    // What was loaded is what was (or would have been) written: the record names those bytes.
    const std::string loaded = g_nFileSize > 0 ? Sha256OfBytes(g_byImage, static_cast<std::size_t>(g_nFileSize)) : std::string();
    if (!session.Backend().RefusedImage().empty()) {
        std::cout << AsLines(lang::Tr(text)) << "\n";
        session.Json().Add("sha256", loaded).Add("product", dlg.m_strDeviceProduct);
        desk.Ended(kFileChanged);
        return session.Fail(kFileChanged, fileOptions.file + " is not the release: its bytes have SHA-256 " +
                                              session.Backend().RefusedImage() + ", not " + fileOptions.sha256 +
                                              "; nothing was written to the scanner");
    }
    if (const std::string reason = FailureReason(outcome, dlg.m_nRefusedBlock, options.port); !reason.empty())
        std::cerr << "kelmo_flash: " << lang::Tr(reason) << "\n";
    if (outcome.exit == kExitDiffers)
        ReportDifference(session, g_nBlockCount, dlg.m_nBlockSize);
    std::cout << AsLines(lang::Tr(text)) << "\n";
    session.Json().Add("resends", std::int64_t{dlg.m_nResends}).Add("product", dlg.m_strDeviceProduct).Add("sha256", loaded);
    desk.Ended(outcome);
    return session.End(outcome);
}
