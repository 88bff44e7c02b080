#include "app/UpgradeDlg.h"
#include "engine/ProductRules.h"
#include "engine/ReplyRules.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "protocol/BuildCommand.h"
#include "res/Texts.h"

#include <algorithm>

ProgramOutcome CUpgradeDlg::ProgramBlocks(std::uint16_t& blockNumber)
{
    std::uint8_t packet[540];
    std::uint8_t payload[4];
    std::uint8_t reply[1040] = {};
    DlgByteSource source(*this);
    const std::int64_t total = g_nFileSize;

    // The dialog closes after this, as designed; the operator is told why first, since the
    // scanner is left half-written.
    auto linkLost = [this] {
        m_pBackend->StopBox(m_nRefusedBlock >= 0 ? texts::Format(texts::kBlockRefusedWhileWriting, std::to_string(m_nRefusedBlock))
                                                  : std::string(texts::kLinkLostWhileWriting));
        m_pBackend->PostCloseRequest();
        return ProgramOutcome::LinkLost;
    };

    blockNumber = 0;
    m_nRefusedBlock = -1;
    int i = 0;
    int refusals = 0;  // of the block in hand, in a row
    // True when the scanner has refused the block in hand too often to go on: it will not take
    // this block, and the upgrade cannot go on.
    auto refusedTooOften = [&] {
        ++m_nResends;
        if (++refusals < kMaxRefusals)
            return false;
        m_nRefusedBlock = blockNumber;
        return true;
    };
    while (i < g_nBlockCount) {
        if (StopRequested(g_evStopProgram))
            return ProgramOutcome::Stopped;

        blockNumber = static_cast<std::uint16_t>(m_nStartBlock + i);
        BlockNumberPayload(blockNumber, payload);
        BuildCommand(4, CMD_SET_BLOCK, payload, packet);
        if (!SendBytes(packet, 4 + kPacketOverhead))
            return linkLost();
        ReplyResult r = ReadReply(source, kProgramSelectReply, reply, sizeof reply);
        if (r.status == ReplyStatus::Failed)
            return linkLost();
        if (r.status == ReplyStatus::Refused) {
            if (refusedTooOften())
                return linkLost();
            continue;
        }

        const auto length = static_cast<std::uint16_t>(m_nBlockSize);
        BuildCommand(length, CMD_WRITE_BLOCK, g_byBlocks[i], packet);
        if (!SendBytes(packet, static_cast<std::uint16_t>(length + kPacketOverhead)))
            return linkLost();
        r = ReadReply(source, kProgramWriteReply, reply, sizeof reply);
        if (r.status == ReplyStatus::Failed)
            return linkLost();
        if (r.status == ReplyStatus::Refused) {
            if (refusedTooOften())
                return linkLost();
            continue;
        }

        m_progress.SetPos(ProgramProgressPos(i, m_nBlockSize, g_nFileSize));
        refusals = 0;
        ++i;
        ReportProgress(UpgradePhase::Writing, std::min<std::int64_t>(std::int64_t{i} * m_nBlockSize, total), total);
    }
    return ProgramOutcome::AllWritten;
}
