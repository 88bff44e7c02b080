#pragma once
// The data file, opened for reading by one load and closed with it. Nobody may write it
// meanwhile.
#include "image/ImageBuffers.h"

#include <cstddef>
#include <cstdint>

class ImageFile {
public:
    ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile();

    // Ok, TooLarge (then Size() tells), or why it cannot be read.
    LoadStatus Open(const char* path);
    std::int64_t Size() const { return m_size; }
    // Exactly n bytes from the start, or false: a file that shrank is never taken in part.
    bool ReadAll(std::uint8_t* dest, std::size_t n);

private:
    std::intptr_t m_handle = -1;  // the platform's file handle or descriptor
    std::int64_t m_size = 0;
};
