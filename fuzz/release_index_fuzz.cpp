// The maker's index as a server or a stick hands it over: read, and each release's notes asked
// for, without a crash, a hang or a read past anything, whatever the bytes.
#include "update/ReleaseIndex.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ReleaseIndex index;
    std::string error;
    if (ParseIndex(std::string(reinterpret_cast<const char*>(data), size), index, error))
        for (const auto& [product, channels] : index.products)
            for (const auto& [channel, releases] : channels)
                for (const Release& r : releases) {
                    (void)r.Notes("pt_BR");
                    (void)CompareVersions(r.version, releases.front().version);
                }
    (void)FileNameProblem(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
