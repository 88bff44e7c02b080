#pragma once
// Releases an engineer signed, taken at the start or while the station runs: the signature
// checked against the trust, the job read, and the next attempts given the new release.
#include "release/Minisign.h"
#include "station/Job.h"
#include "station/Station.h"

#include <string>

struct ReleaseRules {
    std::string trust;     // the trust file; empty: none, and a changeover cannot be verified
    std::string releases;  // where the images of posted jobs are: --releases, or the first job's folder
};

// Whether jobText carries a good signature (sigText, a .minisig file's text) of a key of the
// trust file: the signer's key id and the trust file's comment on it, or not ok with the reason
// (the trust's own when it cannot be read).
Verified CheckSignature(const std::string& trustFile, const std::string& jobText, const std::string& sigText);

// A job for the running station: verified, read (its image in folder; confined: a plain name in
// it), and made into the setup the next attempts take. False with the reason.
bool PrepareChangeover(const ReleaseRules& rules, const std::string& label, const std::string& jobText, const std::string& sigText,
                       const std::string& folder, bool confined, const Station& station, StationSetup& next, std::string& reason);

// Carries out a changeover or says why not, and keeps the event either way. The text said.
std::string ChangeRelease(Station& station, const ReleaseRules& rules, const std::string& label, const std::string& jobText,
                          const std::string& sigText, const std::string& folder, bool confined, const std::string& role,
                          const std::string& who, const std::string& from, bool& taken);
// "ED8357A2B4B82216 (Ines's release key)": the key and what the trust file says of it.
std::string SignerText(const std::string& id, const std::string& comment);
// The product id an image names (8 hex digits), empty when it is too short to name one.
std::string ImageProductOf(const std::string& file);

// An operator's name as typed or scanned from a badge: trimmed, control bytes refused, at most
// 64 bytes. Empty when it is none.
std::string OperatorName(const std::string& typed);
