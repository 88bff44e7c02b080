#pragma once
// SHA-256, for the production record: which file, byte for byte, went into a scanner.
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    Sha256();
    void Update(const std::uint8_t* data, std::size_t n);
    std::string HexDigest();  // ends the hash

private:
    void Block(const std::uint8_t* p);
    std::uint32_t m_h[8];
    std::uint8_t m_buf[64];
    std::size_t m_used = 0;
    std::uint64_t m_bytes = 0;
};

std::string Sha256OfBytes(const std::uint8_t* data, std::size_t n);
// The file's digest in lower-case hex; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);
