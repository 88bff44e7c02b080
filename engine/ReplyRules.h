#pragma once
// How each exchange of the upgrade reads its reply: one reader, one row per caller.
#include "app/UpgradeDlg.h"
#include "protocol/Commands.h"
#include "platform/Tick.h"
#include "protocol/ReplyReader.h"

//                                                 echo  cksum-with  empty   A-disc  B-disc  payload  length
inline constexpr ReplyRules kQueryReply         = {CMD_QUERY_DEVICE, true,  true,  false, false, true,  0};
inline constexpr ReplyRules kProgramSelectReply = {CMD_SET_BLOCK,    false, false, true,  false, true,  0};
inline constexpr ReplyRules kProgramWriteReply  = {CMD_WRITE_BLOCK,  false, false, true,  true,  true,  0};
inline constexpr ReplyRules kVerifySelectReply  = {CMD_SET_BLOCK,    false, false, true,  true,  false, 0};

// A scanner that refuses one exchange this many times in a row will not take it: no healthy
// one comes near, and asking for ever would hang the upgrade without a word.
inline constexpr int kMaxRefusals = 100;

// A device that talks without end but never answers (another device on the port, a scanner not
// in upgrade mode) has this long to answer the query before the fallback check has its turn:
// with it, such a port ends as no device as soon as a silent one does.
inline constexpr DWORD kQueryLimitMs = 5000;

inline constexpr ReplyRules VerifyReadReply(int blockSize)
{
    return {CMD_READ_BLOCK, true, true, false, false, true, static_cast<std::uint16_t>(blockSize)};
}

// The dialog's link as the reader's byte source.
class DlgByteSource : public IByteSource {
public:
    explicit DlgByteSource(CUpgradeDlg& dlg) : m_dlg(dlg) {}
    int Receive(std::uint8_t* buf, std::uint16_t n) override { return m_dlg.ReceiveBytes(buf, n); }
    void DropPendingInput() override { m_dlg.m_link.DropPendingInput(); }

private:
    CUpgradeDlg& m_dlg;
};

// A byte source that goes quiet once its time is up, whatever the device still sends: the
// reader then sees a read that got nothing and ends the exchange.
class DeadlineByteSource : public IByteSource {
public:
    DeadlineByteSource(IByteSource& source, DWORD limitMs) : m_source(source), m_start(GetTickCount()), m_limitMs(limitMs) {}
    int Receive(std::uint8_t* buf, std::uint16_t n) override { return Expired() ? 0 : m_source.Receive(buf, n); }
    void DropPendingInput() override { m_source.DropPendingInput(); }
    bool Expired() const { return GetTickCount() - m_start >= m_limitMs; }

private:
    IByteSource& m_source;
    DWORD m_start;
    DWORD m_limitMs;
};
