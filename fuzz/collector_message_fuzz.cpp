// Any message from the plant's broker into the collector's checks and board: the record path and
// the state and status paths, as the collector takes them. Nothing may throw or crash.
#include "plant/PlantMessage.h"
#include "plant/StationBoard.h"
#include "station/JsonText.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static StationBoard board;  // lives across inputs, as the collector's does
    const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string root = "acme/p1/s" + std::to_string(data[0] & 7);
    try {
        nlohmann::json message;
        std::string why;
        if (payload.empty()) {
            board.ClearState(root);
        } else if (plant::ParseMessage(payload, message, why)) {
            switch (data[0] >> 6) {
            case 0:
                plant::CheckRecord(message, why);
                break;
            case 1:
                board.State(root, message, why);
                break;
            default:
                board.Status(root, message, why);
                break;
            }
        }
        (void)JsonLine(board.Json({}));
    } catch (...) {
        __builtin_trap();  // the collector must never see an exception from a message
    }
    return 0;
}
