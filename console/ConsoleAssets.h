#pragma once
// The console's page, script and style, built into the program: no request reads a file.
#include <cstddef>

struct ConsoleAsset {
    const char* path;  // as requested: "/", "/console.js"
    const char* type;
    const unsigned char* bytes;
    std::size_t size;
};

extern const ConsoleAsset kConsoleAssets[];
extern const std::size_t kConsoleAssetCount;
