/*
 * Computes SHA-256 and BLAKE2b-512 digests through libgcrypt. Each digest function calls
 * CryptoReady before it hashes, so callers need no setup step of their own. SHA-256 comes back as
 * hex text, BLAKE2b as raw bytes.
 */
#include "release/Digest.h"

#include <gcrypt.h>

#include <fstream>
#include <mutex>

namespace {

std::string Hex(const unsigned char* bytes, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < n; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

}  // namespace

bool CryptoReady()
{
    // Threads that arrive during the first call wait in call_once, so none reads ready before it
    // is set.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        // The version check also initialises libgcrypt, so it has to come before the control
        // calls.
        ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
        // Nothing secret is held: only public keys and digests.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
    return ready;
}

std::string Sha256OfBytes(const std::uint8_t* data, std::size_t n)
{
    CryptoReady();
    unsigned char digest[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data, n);
    return Hex(digest, sizeof digest);
}

std::string Sha256OfFile(const std::string& path)
{
    CryptoReady();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    gcry_md_hd_t hash = nullptr;
    if (gcry_md_open(&hash, GCRY_MD_SHA256, 0) != 0)
        return {};
    char buffer[65536];
    while (in) {
        // The last read usually falls short and sets the fail bit, yet gcount still tells how many
        // bytes to hash.
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0)
            gcry_md_write(hash, buffer, static_cast<std::size_t>(in.gcount()));
    }
    // Stays empty after a read error; an empty file still gets the digest of zero bytes.
    std::string hex;
    if (!in.bad())
        hex = Hex(gcry_md_read(hash, GCRY_MD_SHA256), 32);
    // gcry_md_read points into the handle, so the hex copy is made before the close.
    gcry_md_close(hash);
    return hex;
}

std::vector<std::uint8_t> Blake2b512(const std::uint8_t* data, std::size_t n)
{
    CryptoReady();
    std::vector<std::uint8_t> digest(64);
    gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data, n);
    return digest;
}
