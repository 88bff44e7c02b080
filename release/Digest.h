#pragma once
// Digests from libgcrypt, the one library that hashes and verifies here: SHA-256 for the
// production record (which file, byte for byte, went into a scanner) and BLAKE2b-512 for the
// signatures of releases.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Lower-case hex.
std::string Sha256OfBytes(const std::uint8_t* data, std::size_t n);
// The file's digest in lower-case hex; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);
// Raw bytes.
std::vector<std::uint8_t> Blake2b512(const std::uint8_t* data, std::size_t n);
// libgcrypt made ready once per process; false when it is older than we were built for.
bool CryptoReady();
