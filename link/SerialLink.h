#pragma once
// The serial port to the scanner. One port per process: every CSerialLink works on the
// same handle, as there is only ever one scanner being upgraded.
#include <cstddef>
#include <cstdint>

// Sees every byte that crosses the link, for traces. Called on the thread that does the I/O.
class ILinkTap {
public:
    virtual ~ILinkTap() = default;
    virtual void OnSent(const std::uint8_t* data, std::size_t n) = 0;
    virtual void OnReceived(const std::uint8_t* data, std::size_t n) = 0;
};

class CSerialLink {
public:
    CSerialLink();

    bool Open(int port);
    bool Write(const std::uint8_t* data, std::int16_t n);
    std::int16_t Read(std::uint8_t* buffer, std::int16_t n);
    void Close();

    // Throws away input already waiting, after the line has been quiet for a few ms.
    void DropPendingInput();

    static bool IsOpen();
    static void SetTap(ILinkTap* tap);
    // errno of the last failed Open (ENOENT, EACCES, EBUSY, ...), 0 after a success.
    static int LastOpenError();

    int m_nReadTimeoutMs;
    // A write that makes no progress gives up once the line would have carried its bytes at
    // 115200 baud with kWriteMarginMs to spare, and never takes longer than kWriteTimeoutMs.
    static constexpr int kWriteMarginMs = 400;
    static constexpr int kWriteTimeoutMs = 5000;
    static constexpr int WriteAllowanceMs(std::size_t bytes)
    {
        const std::size_t lineMs = (bytes * 10 * 1000 + 115199) / 115200;
        return lineMs + kWriteMarginMs < static_cast<std::size_t>(kWriteTimeoutMs) ? static_cast<int>(lineMs) + kWriteMarginMs
                                                                                 : kWriteTimeoutMs;
    }
};
