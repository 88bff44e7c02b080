#pragma once
// Releases as the engineer signs them with minisign: its public keys and signature files read
// as minisign writes them, verified with libgcrypt (Ed25519; the prehashed "ED" form over
// BLAKE2b-512, and the legacy "Ed" form over the bytes themselves).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct PublicKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
    // The comment the trust file gives it (the line before it: "untrusted comment: ..." or "# ...").
    std::string comment;
    // The id as minisign shows it: 16 upper-case hex digits, ED8357A2B4B82216.
    std::string Id() const;
};

// The keys of a trust file: one minisign public key (base64) a line; blank lines, lines
// beginning with '#' and minisign's "untrusted comment:" lines are comments. False with the
// reason (which line is not a key).
bool LoadTrust(const std::string& path, std::vector<PublicKey>& keys, std::string& error);
// The trust used when none is named, when it is there: /etc/kelmo_isp/trusted.pub, on Windows
// trusted.pub in %ProgramData%/kelmo_isp. Empty otherwise.
std::string DefaultTrustFile();

struct Verified {
    bool ok = false;
    std::string signer;          // the key's id
    std::string signerComment;   // the trust file's comment on that key
    std::string trustedComment;  // as signed
    std::string reason;          // why not, in the operator's words
};

// Whether signature (the text of a .minisig file) is a good signature of data by one of keys.
// what names the signed thing in the reason ("the job", "the index").
Verified VerifySignature(const std::vector<std::uint8_t>& data, const std::string& signature, const std::vector<PublicKey>& keys,
                         const std::string& what = "the job");
