/*
 * Reads minisign public keys from a trust file and checks a signature text against them through
 * libgcrypt. LoadTrust fills the key list, and VerifySignature picks a key from it by the eight id
 * bytes inside the signature. It then checks two signatures in turn: the first over the data or
 * its hash, the second over the first signature plus the trusted comment. The result turns ok only
 * after both hold; an earlier exit leaves a reason instead.
 */
#include "release/Minisign.h"

#include "journal/Utf8Path.h"
#include "release/Digest.h"

#include <gcrypt.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Decodes by gathering 6-bit digits in bits and emitting three bytes for every four digits. Any
// character outside the alphabet, blanks included, is refused, so callers trim first. On false,
// out may hold the bytes decoded so far.
bool Base64(const std::string& text, std::vector<std::uint8_t>& out)
{
    out.clear();
    std::uint32_t bits = 0;
    int count = 0, pad = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++pad;
            continue;
        } else
            return false;
        if (pad)
            return false;  // nothing after the padding
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Two digits left over carry 12 bits, of which the top 8 are a byte; three carry 18, of which
    // the top 16 are two bytes. "QUI=" gives 16, 20, 8, so bits is 66824, and the shifts by 10 and
    // 2 yield 0x41 and 0x42. A single digit left over has only 6 bits and cannot make a byte.
    if (count == 2 && pad <= 2)
        out.push_back(static_cast<std::uint8_t>(bits >> 4));
    else if (count == 3 && pad <= 1) {
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    } else if (count != 0)
        return false;
    return true;
}

std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t'))
        ++start;
    return s.substr(start);
}

// Signature is 64 bytes, split into the halves r and s. Each expression is built only if the one
// before it succeeded, so a failed build ends as false just like a mismatch. The pointers start as
// null because the releases below run on every path, and releasing null does nothing.
bool Ed25519Verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature, const std::uint8_t* message, std::size_t n)
{
    CryptoReady();
    gcry_sexp_t pk = nullptr, sig = nullptr, data = nullptr;
    bool ok = gcry_sexp_build(&pk, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32, key.data()) == 0 &&
              gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature, 32, signature + 32) == 0 &&
              gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(n), message) == 0 &&
              gcry_pk_verify(sig, data, pk) == 0;
    gcry_sexp_release(pk);
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    return ok;
}

}  // namespace

std::string PublicKey::Id() const
{
    // minisign shows the id as a little-endian number.
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // Bytes 16 22 B8 B4 A2 57 83 ED, walked from the last to the first, print as ED8357A2B4B82216.
    for (int i = 7; i >= 0; --i) {
        hex += digits[id[static_cast<std::size_t>(i)] >> 4];
        hex += digits[id[static_cast<std::size_t>(i)] & 15];
    }
    return hex;
}

// Keys are appended to what the caller passes in, and those read before a bad line stay there, so
// go by the return value rather than by the list.
bool LoadTrust(const std::string& path, std::vector<PublicKey>& keys, std::string& error)
{
    std::ifstream in(PathOfUtf8(path), std::ios::binary);
    std::string line;
    if (!in) {
        error = "cannot read the trust file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string comment;
    // Number counts blank and comment lines too, so that the line named in an error is the one an
    // editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);  // a byte order mark, as Notepad saves
        line = Trimmed(line);
        if (line.empty())
            continue;
        if (line[0] == '#' || line.rfind("untrusted comment:", 0) == 0) {
            // The latest comment waits for the next key, even across blank lines, and is cut to
            // 200 bytes.
            comment = Trimmed(line.substr(line[0] == '#' ? 1 : std::string("untrusted comment:").size())).substr(0, 200);
            continue;
        }
        std::vector<std::uint8_t> bytes;
        // 42 bytes are the two letters "Ed", the 8-byte id and the 32-byte key, which is where the
        // offsets 2 and 10 below come from.
        if (!Base64(line, bytes) || bytes.size() != 42 || bytes[0] != 'E' || bytes[1] != 'd') {
            error = path + ", line " + std::to_string(number) + ": not a minisign public key";
            return false;
        }
        PublicKey key;
        std::memcpy(key.id.data(), bytes.data() + 2, 8);
        std::memcpy(key.key.data(), bytes.data() + 10, 32);
        key.comment = comment;
        // Cleared so that a following key without a comment of its own does not inherit this one.
        comment.clear();
        keys.push_back(key);
    }
    if (keys.empty()) {
        error = "the trust file " + path + " holds no public key";
        return false;
    }
    return true;
}

std::string DefaultTrustFile()
{
#ifdef _WIN32
    const char* data = std::getenv("ProgramData");
    const std::string path = std::string(data ? data : "C:\\ProgramData") + "\\kelmo_isp\\trusted.pub";
#else
    const std::string path = "/etc/kelmo_isp/trusted.pub";
#endif
    // Only a trust that is not there means none. One that is there but cannot be read (another
    // user's, a closed folder, a link to nowhere) is named all the same, so that reading it fails
    // and the job is refused: an unsigned job must never run because a file was unreadable.
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as present. With ec
    // it reports errors without throwing, and an error other than absence gives a type different
    // from not_found.
    const auto type = std::filesystem::symlink_status(PathOfUtf8(path), ec).type();
    return type == std::filesystem::file_type::not_found ? std::string() : path;
}

Verified VerifySignature(const std::vector<std::uint8_t>& data, const std::string& signature, const std::vector<PublicKey>& keys,
                         const std::string& what)
{
    Verified result;
    std::istringstream in(signature);
    // A text with fewer than four lines leaves the rest empty, and the format check below then
    // refuses it.
    std::string lines[4];
    for (std::string& line : lines) {
        std::getline(in, line);
        // Only line ends are removed here: blanks at the end of the trusted comment are signed
        // bytes and must survive.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
    }
    static const std::string kTrusted = "trusted comment: ";
    std::vector<std::uint8_t> sig, global;
    // 74 bytes are two letters, the 8-byte key id and the 64-byte signature; the second signature
    // is 64 bytes with nothing in front.
    if (lines[0].rfind("untrusted comment:", 0) != 0 || !Base64(Trimmed(lines[1]), sig) || sig.size() != 74 ||
        lines[2].rfind(kTrusted, 0) != 0 || !Base64(Trimmed(lines[3]), global) || global.size() != 64) {
        result.reason = "the signature file is not a minisign signature";
        return result;
    }
    const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
    if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd')) {
        result.reason = "the signature is of a kind minisign does not make";
        return result;
    }
    // Only the id is filled in, to compare against the list and to print through Id() when no key
    // fits.
    PublicKey signer;
    std::memcpy(signer.id.data(), sig.data() + 2, 8);
    const PublicKey* key = nullptr;
    // The loop does not stop at a hit, so of several keys with the same id the last one is used.
    for (const PublicKey& k : keys)
        if (k.id == signer.id)
            key = &k;
    if (!key) {
        result.reason = "it is signed by key " + signer.Id() + ", which is not trusted here";
        return result;
    }
    const std::vector<std::uint8_t> hashed = prehashed ? Blake2b512(data.data(), data.size()) : std::vector<std::uint8_t>();
    // Both branches are named vectors, so this binds to one of them without copying the data.
    const std::vector<std::uint8_t>& message = prehashed ? hashed : data;
    if (!Ed25519Verify(key->key, sig.data() + 10, message.data(), message.size())) {
        result.reason = "the signature of key " + key->Id() + " does not match: " + what + " was changed after it was signed";
        return result;
    }
    // The trusted comment is signed together with the signature itself.
    result.trustedComment = lines[2].substr(kTrusted.size());
    // The signed bytes are the 64 signature bytes followed directly by the comment without its
    // prefix or line end; a 10-byte comment gives 74 bytes. They are verified as they are, even
    // when the data was prehashed.
    std::vector<std::uint8_t> both(sig.begin() + 10, sig.end());
    both.insert(both.end(), result.trustedComment.begin(), result.trustedComment.end());
    if (!Ed25519Verify(key->key, global.data(), both.data(), both.size())) {
        result.reason = "the trusted comment was changed after it was signed";
        return result;
    }
    result.ok = true;
    result.signer = key->Id();
    result.signerComment = key->comment;
    return result;
}
