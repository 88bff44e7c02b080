/*
 * Reads the programmed blocks back from the scanner and compares them with the file image. Each
 * pass selects a block by number, asks for its data and stores it in g_byReadBack; the comparison
 * waits until all have arrived. The result is 1 for a match, 0 for a difference and 2 when the
 * read-back ended early. Identification must have set the block size first.
 */
#include "app/UpgradeDlg.h"
#include "engine/ProductRules.h"
#include "engine/ReplyRules.h"
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "protocol/BuildCommand.h"

#include <algorithm>
#include <cstring>

int CUpgradeDlg::VerifyBlocks()
{
    m_progress.SetPos(0);
    m_progress.SetPos(1);

    std::uint8_t selectPacket[4 + kPacketOverhead];
    std::uint8_t readPacket[kPacketOverhead];
    std::uint8_t payload[4];
    BuildCommand(0, CMD_READ_BLOCK, nullptr, readPacket);
    std::uint8_t reply[1024] = {};
    DlgByteSource source(*this);
    const ReplyRules readRules = VerifyReadReply(m_nBlockSize);
    const std::int64_t total = g_nFileSize;
    const auto blockBytes = static_cast<std::size_t>(m_nBlockSize);

    m_nRefusedBlock = -1;
    int i = 0;
    int retries = 0;  // of the block in hand, in a row
    while (i < g_nBlockCount) {
        if (StopRequested(g_evStopQuery))
            return 2;
        if (retries == kMaxRefusals) {
            // A block that never reads back cleanly: the read-back cannot complete.
            m_nRefusedBlock = static_cast<std::uint16_t>(m_nStartBlock + i);
            return 2;
        }

        BlockNumberPayload(static_cast<std::uint16_t>(m_nStartBlock + i), payload);
        BuildCommand(4, CMD_SET_BLOCK, payload, selectPacket);
        if (!SendBytes(selectPacket, sizeof selectPacket))
            return 2;
        ReplyResult r = ReadReply(source, kVerifySelectReply, reply, sizeof reply);
        if (r.status == ReplyStatus::Failed)
            return 2;
        if (r.status == ReplyStatus::Refused) {
            // i has not moved, so the same block is selected again. Refusals of either exchange
            // add to this count, and only a completed read resets it.
            ++retries;
            continue;
        }

        if (!SendBytes(readPacket, sizeof readPacket))
            return 2;
        r = ReadReply(source, readRules, reply, sizeof reply);
        if (r.status == ReplyStatus::Failed)
            return 2;
        if (r.status == ReplyStatus::Refused) {
            ++retries;
            continue;
        }

        // The offset counts from the first block read, not from block number 0 on the scanner: i =
        // 3 with 512-byte blocks lands at 1536.
        std::memcpy(g_byReadBack + static_cast<std::size_t>(i) * blockBytes, reply, blockBytes);
        m_progress.SetPos(VerifyProgressPos(i, m_nBlockSize, g_nFileSize));
        retries = 0;
        ++i;
        ReportProgress(UpgradePhase::Verifying, std::min<std::int64_t>(std::int64_t{i} * m_nBlockSize, total), total);
    }
    // Whole blocks are compared: two of 512 check 1024 bytes even for a 1000-byte file.
    const std::size_t compared = static_cast<std::size_t>(g_nBlockCount) * blockBytes;
    return std::memcmp(g_byReadBack, g_byImage, compared) == 0 ? 1 : 0;
}
