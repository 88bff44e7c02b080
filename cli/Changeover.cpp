/*
 * Turns a signed job into the setup a running station takes next. ChangeRelease drives it:
 * PrepareChangeover runs the checks in order and builds the new StationSetup from the current one,
 * then the station is switched and the event audited. A refusal at any check leaves the station's
 * setup alone and is audited with its reason. The remaining functions supply texts: the signer as
 * shown, the product id inside an image, an operator's name.
 */
#include "cli/Changeover.h"

#include "cli/Session.h"
#include "image/ImageBuffers.h"
#include "release/Digest.h"

#include <cstdio>
#include <fstream>

// The bytes of jobText go to the verifier exactly as received, so even a changed line ending
// counts as a different text.
Verified CheckSignature(const std::string& trustFile, const std::string& jobText, const std::string& sigText)
{
    std::vector<PublicKey> keys;
    Verified verified;
    if (!LoadTrust(trustFile, keys, verified.reason))
        return verified;
    return VerifySignature(std::vector<std::uint8_t>(jobText.begin(), jobText.end()), sigText, keys);
}

// The signature is checked before LoadJobText, so text nobody signed is never parsed as a job.
// next is written only after the last check; on false it is as the caller passed it.
bool PrepareChangeover(const ReleaseRules& rules, const std::string& label, const std::string& jobText, const std::string& sigText,
                       const std::string& folder, bool confined, const Station& station, StationSetup& next, std::string& reason)
{
    if (rules.trust.empty()) {
        reason = "this station has no trust (--trust FILE): only a signed release may be changed to, and it cannot check one";
        return false;
    }
    if (sigText.empty()) {
        reason = "the job carries no signature";
        return false;
    }
    const Verified verified = CheckSignature(rules.trust, jobText, sigText);
    if (!verified.ok) {
        reason = verified.reason;
        return false;
    }
    const std::string signer = verified.signer;
    Job job;
    if (LoadJobText(jobText, label, folder, confined, job, reason) != JobError::None)
        return false;
    // A signature approves a job's bytes, not where they run: one signed for another line is no
    // release for this one.
    if (job.station != station.Setup().station) {
        reason = "the job is for station \"" + job.station + "\", and this is station \"" + station.Setup().station + "\"";
        return false;
    }
    int dataKind = 1;
    std::int64_t size = 0;
    if (CheckDataFile(job.file, job.kind, dataKind, size, reason) != 0)
        return false;
    // Starts from the running setup, so whatever the job does not set below carries over
    // unchanged.
    next = station.Setup();
    next.file = job.file;
    next.kind = job.kind;
    next.expectSha256 = job.fileSha256;
    next.release = job.release;
    next.jobSha256 = job.sha256;
    next.signer = signer;
    next.signerComment = verified.signerComment;
    next.imageProduct = ImageProductOf(job.file);
    next.retries = job.retries;
    next.checkSocketAfter = job.checkSocketAfter;
    return true;
}

std::string ChangeRelease(Station& station, const ReleaseRules& rules, const std::string& label, const std::string& jobText,
                          const std::string& sigText, const std::string& folder, bool confined, const std::string& role,
                          const std::string& who, const std::string& from, bool& taken)
{
    StationSetup next;
    std::string reason;
    // Copied before the switch, because afterwards Setup() would no longer name the old release
    // for the audit line.
    const std::string was = station.Setup().release;
    taken = PrepareChangeover(rules, label, jobText, sigText, folder, confined, station, next, reason);
    if (!taken) {
        station.Audit("changeover_refused", who, role, from, reason);
        return "changeover refused: " + reason;
    }
    station.ChangeRelease(next);
    const std::string signer = SignerText(next.signer, next.signerComment);
    const std::string detail = "release " + (was.empty() ? std::string("(none)") : was) + " -> " + next.release + ", signed by " + signer +
                               ", image SHA-256 " + next.expectSha256;
    station.Audit("changeover", who, role, from, detail, signer);
    return "changeover: " + detail;
}

std::string ImageProductOf(const std::string& file)
{
    // Where an image names its product, read as the scanner reports its own: 8 hex digits.
    std::ifstream in(file, std::ios::binary);
    // Unsigned, so a byte such as 0xFF prints as FF and not sign-extended. Bytes 0A 1B 2C 3D give
    // "0A1B2C3D", eight digits plus the terminator in text[9].
    unsigned char id[4] = {};
    if (!in.seekg(kProductIdOffset) || !in.read(reinterpret_cast<char*>(id), 4))
        return {};
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", id[0], id[1], id[2], id[3]);
    return text;
}

std::string SignerText(const std::string& id, const std::string& comment)
{
    return comment.empty() ? id : id + " (" + comment + ")";
}

// "  op7\r\n" has start 2 and end 4, so three characters are kept. For "\r\n" alone start is 0 and
// end is npos; the length wraps to 0 and the name is empty.
std::string OperatorName(const std::string& typed)
{
    std::size_t start = typed.find_first_not_of(" \t");
    std::size_t end = typed.find_last_not_of(" \t\r\n");
    if (start == std::string::npos)
        return {};
    const std::string name = typed.substr(start, end - start + 1);
    if (name.size() > 64)
        return {};
    // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative and being refused as
    // control bytes.
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return {};
    return name;
}
