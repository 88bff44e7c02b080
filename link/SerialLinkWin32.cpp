#include "link/SerialLink.h"

#include "link/CloseDraining.h"
#include "link/LinkState.h"
#include "link/PortNames.h"
#include "platform/WinTypes.h"

#include <cerrno>
#include <cstdio>

namespace {

// The one open port of the process.
HANDLE g_hComPort = INVALID_HANDLE_VALUE;

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

// The reasons a caller can act on, in the same terms on every platform.
int ErrnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:  // what a COM port another program holds answers
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    default:
        return EIO;
    }
}

bool Configure(HANDLE port)
{
    if (!SetupComm(port, 2048, 2048))
        return false;

    COMMTIMEOUTS timeouts{};
    if (!GetCommTimeouts(port, &timeouts))
        return false;
    timeouts.ReadIntervalTimeout = 50;
    // No per-byte allowance: with one, a single ReadFile of a long reply could wait many
    // seconds past the read deadline after a stall. Each ReadFile is a short step instead.
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 5;
    // A device that stops reading must not hold a write for ever: the line's pace (1 ms a byte
    // is 115200 baud rounded up) and a margin, as the POSIX link allows.
    timeouts.WriteTotalTimeoutMultiplier = 1;
    timeouts.WriteTotalTimeoutConstant = CSerialLink::kWriteMarginMs;
    if (!SetCommTimeouts(port, &timeouts))
        return false;

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb))
        return false;
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 1;
    dcb.ErrorChar = 0x3F;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    // Set by some drivers: one framing error would then fail every later read.
    dcb.fAbortOnError = 0;
    return SetCommState(port, &dcb) != FALSE;
}

// The handle as CloseDraining sees it. No purge of output that may still leave: an adapter's
// purge clears its own FIFO too, and a driver may report an empty queue while bytes are
// still on their way.
struct ClosingPort {
    HANDLE handle;
    long QueuedOutput()
    {
        DWORD errors = 0;
        COMSTAT status{};
        return ClearCommError(handle, &errors, &status) ? static_cast<long>(status.cbOutQue) : -1;
    }
    void WaitSent() { FlushFileBuffers(handle); }
    void DiscardOutput() { PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR); }
    void DropInput() { PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR); }
    void Release() { CloseHandle(handle); }
    std::uint32_t Now() { return GetTickCount(); }
    void Nap() { Sleep(1); }
};

}  // namespace

bool CSerialLink::IsOpen() { return g_hComPort != INVALID_HANDLE_VALUE; }

bool CSerialLink::Open(int port)
{
    Close();
    const std::string name = PortDevicePath(port);
    if (name.empty()) {
        linkstate::lastOpenError = ENOENT;
        return false;
    }
    g_hComPort = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (g_hComPort == INVALID_HANDLE_VALUE) {
        linkstate::lastOpenError = ErrnoOf(GetLastError());
        return false;
    }
    if (!Configure(g_hComPort)) {
        // A port left at someone else's speed or framing would only garble the upgrade.
        CloseHandle(g_hComPort);
        g_hComPort = INVALID_HANDLE_VALUE;
        linkstate::lastOpenError = EIO;
        return false;
    }

    PurgeComm(g_hComPort, kPurgeAll);
    linkstate::lastOpenError = 0;
    return true;
}

void CSerialLink::Close()
{
    if (g_hComPort == INVALID_HANDLE_VALUE)
        return;
    // Not for ever: a device that stopped reading would hold the operator's Quit with it.
    ClosingPort port{g_hComPort};
    CloseDraining(port, kWriteTimeoutMs);
    g_hComPort = INVALID_HANDLE_VALUE;
}

bool CSerialLink::Write(const std::uint8_t* data, std::int16_t n)
{
    if (g_hComPort == INVALID_HANDLE_VALUE || n <= 0)
        return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(g_hComPort, data, static_cast<DWORD>(n), &written, nullptr);
    linkstate::Tap(true, data, written);
    // The write deadline ends a stalled write with part of the packet sent: that is no send.
    return ok != FALSE && written == static_cast<DWORD>(n);
}

std::int16_t CSerialLink::Read(std::uint8_t* buffer, std::int16_t n)
{
    std::int16_t count = 0;
    if (g_hComPort == INVALID_HANDLE_VALUE || n <= 0)
        return 0;
    const DWORD start = GetTickCount();
    for (;;) {
        // Unsigned difference: a wrap of the tick counter neither ends nor stretches a read.
        if (GetTickCount() - start > static_cast<DWORD>(m_nReadTimeoutMs))
            break;
        DWORD got = 0;
        if (!ReadFile(g_hComPort, buffer + count, static_cast<DWORD>(n - count), &got, nullptr))
            break;
        count = static_cast<std::int16_t>(count + got);
        if (count == n)
            break;
    }
    linkstate::Tap(false, buffer, static_cast<std::size_t>(count));
    return count;
}

void CSerialLink::DropPendingInput()
{
    if (g_hComPort == INVALID_HANDLE_VALUE)
        return;
    // Whatever is left of a stray frame arrives within a few character times.
    Sleep(5);
    PurgeComm(g_hComPort, PURGE_RXABORT | PURGE_RXCLEAR);
}
