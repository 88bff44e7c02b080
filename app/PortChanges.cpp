// The port list follows devices as they are plugged in and removed.
#include "app/UpgradeDlg.h"
#include "link/PortNames.h"
#include "res/Texts.h"

bool CUpgradeDlg::ApplyPorts(const std::vector<PortInfo>& ports, const std::vector<PortlessAdapter>& adapters)
{
    // A running worker owns the port and the port number: nothing changes under it.
    if ((m_pWorker && !m_pWorker->HasEnded()) || ReleaseLookupRunning())
        return false;

    int chosen = m_cbComPort.GetCurSel();
    if (chosen >= static_cast<int>(PortTable().size()))
        chosen = -1;  // an adapter without a port: nothing was opened
    const std::string chosenDevice = chosen >= 0 ? PortDevicePath(chosen + 1) : std::string();
    int keep = -1;
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (!chosenDevice.empty() && ports[i].device == chosenDevice)
            keep = static_cast<int>(i);

    SetPortTable(ports);
    m_adapters = adapters;
    m_cbComPort.ResetContent();
    for (const PortInfo& port : ports)
        m_cbComPort.AddString(port.name);
    for (const PortlessAdapter& adapter : adapters)
        m_cbComPort.AddString(adapter.ListItem());
    m_cbComPort.SetCurSel(keep);
    if (keep >= 0) {
        m_nComPort = keep + 1;  // the same device, wherever it now stands in the list
        return true;
    }
    if (chosen >= 0) {
        // The operator's port has gone: back to Step 1, and say why.
        CloseLink();
        m_bFileOpened = FALSE;
        m_cbDataKind.SetCurSel(-1);  // so that choosing it again arms Open file again
        m_cbDataKind.EnableWindow(FALSE);
        m_btnOpenFile.EnableWindow(FALSE);
        m_btnUpgrade.EnableWindow(FALSE);
        m_strMessage = texts::Format(texts::kPortWentAway, chosenDevice);
        UpdateData(FALSE);
    }
    return true;
}
