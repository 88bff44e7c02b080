// Arbitrary host bytes into the emulator's strict packet parser.
#include "emulator/DeviceModel.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    emu::DeviceConfig config;
    config.flashExponent = 12;
    emu::DeviceModel model(config);
    std::size_t at = 0;
    while (at < size) {
        bool complete = false;
        emu::Response response;
        const std::size_t used = model.Feed(data + at, size - at, complete, response);
        if (used == 0 || used > size - at)
            std::abort();  // must always make progress, never overrun
        at += used;
        if (response.bytes.size() > 1100 + 5)
            std::abort();
    }
    if (model.Stats().bytesIn != size)
        std::abort();
    return 0;
}
