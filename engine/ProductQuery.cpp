/*
 * Finds out which product a scanner is without needing a data file. It tries the device query up
 * to three times, then falls back to the product check, also up to three times; the answer is
 * written only on success.
 */
#include "engine/ProductQuery.h"

#include "app/UpgradeDlg.h"
#include "engine/ProductRules.h"
#include "engine/ReplyRules.h"
#include "engine/Signals.h"
#include "protocol/BuildCommand.h"

bool AskProduct(CUpgradeDlg& dlg, ProductAnswer& answer)
{
    std::uint8_t query[8];
    BuildCommand(0, CMD_QUERY_DEVICE, nullptr, query);
    std::uint8_t reply[1025] = {};
    DlgByteSource source(dlg);
    for (int attempt = 0; attempt < 3 && !StopRequested(g_evStopQuery); ++attempt) {
        if (!dlg.SendBytes(query, sizeof query))
            break;
        const ReplyResult r = ReadReply(source, kQueryReply, reply, sizeof reply);
        // A failed read or send ends only the query; the product check below still gets its turn.
        if (r.status == ReplyStatus::Failed)
            break;
        if (r.status != ReplyStatus::Accepted)
            continue;
        // A 1024-byte reply holds the exponent at byte 15, a shorter one at byte 4.
        answer.exponent = r.length == 1024 ? reply[15] : reply[4];
        answer.product = ProductIdText(reply);
        answer.by = "query";
        return true;
    }

    // Scanners that do not know the query still answer the product check.
    const std::uint8_t anyId[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::uint8_t check[12];
    BuildCommand(4, CMD_CHECK_PRODUCT, anyId, check);
    std::uint8_t got[16] = {};
    for (int attempt = 0; attempt < 3 && !StopRequested(g_evStopQuery); ++attempt) {
        dlg.SendBytes(check, sizeof check);
        // The buffer is kept between attempts, so a short answer could be completed by zeros or
        // older bytes.
        if (dlg.ReceiveBytes(got, 9) == 9 && got[0] == kReplyMarker && got[1] == CMD_CHECK_PRODUCT) {
            // The id is bytes 4 to 7; exponent stays as the caller left it.
            answer.product = ProductIdText(got + 4);
            answer.by = "check";
            return true;
        }
    }
    return false;
}

