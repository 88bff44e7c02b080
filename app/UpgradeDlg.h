#pragma once
// The main dialog: the operator's window, and the holder of everything one upgrade needs.
// The engine's routines are its members and reach the window only through the controls.
#include "link/Adapters.h"
#include "link/PortNames.h"
#include "link/SerialLink.h"
#include "platform/WinThread.h"
#include "platform/Window.h"
#include "res/resource.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

class CUpgradeDlg;
class IDeskServices;
struct ReleaseOffer;

enum class MessageKind { SysCommand, Paint, QueryDragIcon, Clicked, SelChange, Destroy, Close, Cancel };

struct DlgMessage {
    MessageKind kind;
    int id;          // control id for Clicked and SelChange
    unsigned param;  // command for SysCommand
};

struct MessageMapEntry {
    MessageKind kind;
    int id;  // 0: any
    void (*handler)(CUpgradeDlg&, const DlgMessage&);
};

// How block programming ended.
enum class ProgramOutcome { AllWritten, Stopped, LinkLost };

class CUpgradeDlg {
public:
    explicit CUpgradeDlg(IWindowBackend* backend);
    ~CUpgradeDlg();
    CUpgradeDlg(const CUpgradeDlg&) = delete;
    CUpgradeDlg& operator=(const CUpgradeDlg&) = delete;

    // Upgrade state.
    int m_nBlockSize = 512;
    int m_nStartBlock = 0;
    int m_nDataKind = 1;
    int m_nComPort = 1;
    std::string m_strFilePath;  // the whole path, so the worker opens exactly the confirmed file
    CComboBox m_cbDataKind;
    CEdit m_editMessage;
    CComboBox m_cbComPort;
    CProgressCtrl m_progress;
    CButton m_btnUpgrade;
    CButton m_btnOpenFile;
    CButton m_btnNewestRelease;
    // The desk's releases and journal, where the front end has them; null: the dialog as it was.
    IDeskServices* m_pDesk = nullptr;
    // The SHA-256 of the release the newest-release button (or a cut upgrade's offer) armed:
    // the worker writes those bytes or none. Empty for a file the operator opened.
    std::string m_strHeldSha256;
    std::string m_strMessage;
    int m_hIcon = IDR_MAINFRAME;
    CWinThread* m_pWorker = nullptr;
    BOOL m_bFileOpened = FALSE;
    CSerialLink m_link;

    // Pause between the steps of the success ramp; front ends that skip it set 0.
    DWORD m_nRampPauseMs = 500;
    // Blocks sent again after a refused reply, in the last upgrade.
    long m_nResends = 0;
    // The block the scanner refused too often in a row, ending programming or verification; -1.
    long m_nRefusedBlock = -1;
    std::string m_strDeviceProduct;  // the product id the scanner reported, in hex; empty until it did

    // Window and data exchange.
    BOOL OnInitDialog();
    void DoDataExchange(bool bSaveAndValidate);
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    bool OnMessage(const DlgMessage& msg);
    static std::span<const MessageMapEntry> GetMessageMap();
    IWindowBackend* Backend() const { return m_pBackend; }

    // Handlers.
    void OnSysCommand(unsigned nID);
    void OnPaint();
    int OnQueryDragIcon() const { return m_hIcon; }
    void OnSelchangeComPort();
    void OnSelchangeDataKind();
    void OnOpenFile();
    void OnUpgrade();
    // The newest signed release for the scanner on the chosen port: asked, found, downloaded and
    // verified on a thread of its own, then armed as if the operator had opened it.
    void OnNewestRelease();
    bool ReleaseLookupRunning() const { return m_releaseThread.joinable() && !m_bReleaseDone; }
    // Stops a lookup and waits for it while the window's messages keep flowing.
    void StopReleaseLookup();
    void OnOK();
    void OnCancel();
    void OnClose();
    // The serial ports present now, and the USB serial adapters that have none (listed after
    // the ports, so that item i is still port i + 1; chosen, one says why, and nothing opens).
    // False (nothing changed) while a worker runs: call again when it has ended.
    bool ApplyPorts(const std::vector<PortInfo>& ports, const std::vector<PortlessAdapter>& adapters = {});
    std::vector<PortlessAdapter> m_adapters;
    // A file dropped on the dialog while Open file is enabled: what Open file does with the
    // file the operator confirms.
    void OnDropFile(const std::string& path);

    // The link.
    int ReopenPort();
    int SendBytes(const std::uint8_t* data, std::uint16_t n);
    int ReceiveBytes(std::uint8_t* buffer, std::uint16_t n);
    void CloseLink();

    // The image and the engine.
    int LoadDataFile();
    int IdentifyDevice();
    int CheckProduct();
    ProgramOutcome ProgramBlocks(std::uint16_t& blockNumber);
    int VerifyBlocks();
    // Stops a running worker and waits for it while the window's messages keep flowing.
    // False, doing nothing, when called inside such a wait (the outer one finishes the job).
    bool StopWorker();

    void ReportProgress(UpgradePhase phase, std::int64_t done, std::int64_t total);

private:
    // Waits for the worker to end while dispatching, then deletes its thread object.
    void ReapWorker();
    // The closing handlers' common path: the stop handshake, then the dialog ends with result.
    void EndAfterHandshake(int result);
    void EndNow(int result);
    // Open file's steps, with the file dropped or, without one, from the open-file dialog.
    void OpenFile(const std::string* dropped);
    void LookUpNewestRelease();
    // Takes an offer: the message window says it; a good one arms Upgrade with its file.
    void ApplyOffer(const ReleaseOffer& offer);
    // Whether the newest-release button is part of this dialog.
    bool HasReleaseButton() const;
    // When the scanner on the chosen port was cut off half-written here, offers to finish it.
    void OfferToFinishCut();

    IWindowBackend* m_pBackend;
    bool m_bWaitingForWorker = false;  // a handshake or Upgrade waits for the worker
    int m_nEndRequested = 0;           // a close that came during that wait: its result
    std::thread m_releaseThread;
    std::atomic<bool> m_bReleaseDone{false};
    std::atomic<bool> m_bReleaseCancel{false};
};

UINT UpgradeThreadProc(void* pParam);
