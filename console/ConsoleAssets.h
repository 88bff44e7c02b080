#pragma once
// A page, its script and style, built into the program: no request reads a file.
#include <cstddef>

struct ConsoleAsset {
    const char* path;  // as requested: "/", "/console.js"
    const char* type;
    const unsigned char* bytes;
    std::size_t size;
};

struct ConsoleAssetTable {
    const ConsoleAsset* assets;
    std::size_t count;
};

// The station's console page.
extern const ConsoleAssetTable kConsoleAssets;
