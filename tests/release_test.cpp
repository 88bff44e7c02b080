// Only releases an engineer signed: jobs signed by the real minisign program, verified by the
// station before any port is opened, and refused with the reason when anything was changed.
#include "tests/support/EmulatorHarness.h"
#include "tests/support/JobFiles.h"
#include "tests/support/TempFiles.h"
#include "tools/soak/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Runs the built station program on jobs in a temporary folder and checks its exit code, its
// messages and how many bytes reached an emulated scanner. The helpers make key pairs, sign a job
// and read or overwrite files. The test builds its trust files once, then works through a table:
// it writes an image and a job carrying that image's hash, lets the case sign or damage them, and
// starts the station with the case's trust.
const std::string kFlash = KELMO_FLASH_PATH;
// Set while this file's constants are initialised, before the test body runs. The test asserts it
// first, so a failed setup ends the test before a station is started.
const bool kOnlyEmulatorPorts = setenv("KELMO_ISP_SYSTEM_PORTS", "0", 1) == 0 && UseOwnStateFolder();

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A key pair made by minisign, without a password; its id in 16 hex digits (the public key's
// comment leaves out leading zeros).
std::string MakeKey(const std::string& dir, const std::string& name)
{
    const auto r = RunProcess("/usr/bin/minisign", {"-G", "-W", "-f", "-p", dir + "/" + name + ".pub", "-s", dir + "/" + name + ".key"});
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::string pub = Read(dir + "/" + name + ".pub");
    // Steps over the 11 characters of "public key " and takes the rest of that line as the id. An
    // id of 14 digits then gets 16 - 14 = 2 zeros in front; std::min keeps the subtraction from
    // wrapping when the id is longer than 16.
    const std::size_t at = pub.find("public key ") + 11;
    const std::string id = pub.substr(at, pub.find('\n', at) - at);
    return std::string(16 - std::min<std::size_t>(16, id.size()), '0') + id;
}

void Sign(const std::string& dir, const std::string& key, const std::string& file, bool legacy = false)
{
    // minisign puts the signature beside the file, under the same name with .minisig added. The
    // 2.31 in the trusted comment is the text a later case alters.
    std::vector<std::string> args = {"-S", "-s", dir + "/" + key + ".key", "-m", file, "-t", "release=K7 software 2.31"};
    if (legacy)
        args.push_back("-l");
    const auto r = RunProcess("/usr/bin/minisign", args);
    EXPECT_EQ(r.exit, 0) << r.err;
}

TEST(SignedJob, OnlyWhatAnEngineerSignedRuns)
{
    ASSERT_TRUE(kOnlyEmulatorPorts);
    TempDir keys;
    const std::string a = MakeKey(keys.Path(), "a"), b = MakeKey(keys.Path(), "b");
    ASSERT_EQ(a.size(), 16u);
    Write(keys.Path() + "/a.trust", Read(keys.Path() + "/a.pub"));
    // Rotation: both keys trusted, one a line, with comments.
    Write(keys.Path() + "/ab.trust", "# the line's release keys\n" + Read(keys.Path() + "/a.pub") + "\n" +
                                         Read(keys.Path() + "/b.pub").substr(Read(keys.Path() + "/b.pub").find('\n') + 1));
    Write(keys.Path() + "/bad.trust", "# a key cut short\nRWT5YEiet+uEODsiTY1zNx9vJrWOnK5Q\n");
    // As Notepad saves it: a byte order mark and CR LF line ends.
    std::string notepad = "\xEF\xBB\xBF" + Read(keys.Path() + "/a.pub");
    // Inserting at the line feed pushes it one place on, so the search resumes two places later.
    // In "a\nb" the feed at 1 moves to 2 and the search goes on from 3; a smaller step would find
    // the same feed for ever.
    for (std::size_t at = 0; (at = notepad.find('\n', at)) != std::string::npos; at += 2)
        notepad.insert(at, "\r");
    Write(keys.Path() + "/notepad.trust", notepad);
    ASSERT_EQ(symlink((keys.Path() + "/gone.pub").c_str(), (keys.Path() + "/dangling.trust").c_str()), 0);

    // The prepare step runs once the job is written and before the station starts. The signer is
    // compared only when exit is 0, and an empty said matches whatever was printed.
    struct Case {
        const char* name;
        std::string trust;  // "" for none
        std::function<void(const std::string& dir, const std::string& job)> prepare;
        int exit;
        std::string signer;
        std::string said;
    };
    const std::string trustA = keys.Path() + "/a.trust", trustAB = keys.Path() + "/ab.trust";
    // The key name is captured by value because the returned lambda outlives this call's
    // parameter.
    const auto signedBy = [&](const std::string& key) { return [&, key](const std::string&, const std::string& job) { Sign(keys.Path(), key, job); }; };
    const Case cases[] = {
        {"a good signature", trustA, signedBy("a"), 0, a, ""},
        {"the legacy form", trustA, [&](const std::string&, const std::string& job) { Sign(keys.Path(), "a", job, true); }, 0, a, ""},
        {"no signature with a trust", trustA, [](const std::string&, const std::string&) {}, 2, "", "carries no signature"},
        {"a key not trusted", trustA, signedBy("b"), 2, "", "signed by key " + b + ", which is not trusted"},
        {"the job edited after signing", trustA,
         [&](const std::string&, const std::string& job) {
             Sign(keys.Path(), "a", job);
             std::string text = Read(job);
             // Inserted before the last brace, the job is still well-formed JSON, so the refusal
             // comes from the signature and not from the parser.
             text.insert(text.rfind('}'), ", \"retries\": 3");
             Write(job, text);
         },
         2, "", "changed after it was signed"},
        {"the trusted comment edited", trustA,
         [&](const std::string&, const std::string& job) {
             Sign(keys.Path(), "a", job);
             std::string sig = Read(job + ".minisig");
             sig.replace(sig.find("2.31"), 4, "2.99");
             Write(job + ".minisig", sig);
         },
         2, "", "trusted comment was changed"},
        {"the image changed", trustA,
         [&](const std::string& dir, const std::string& job) {
             Sign(keys.Path(), "a", job);
             // The signature covers the job, not the image, so it still holds here. The hash
             // inside the job is what no longer matches.
             Write(dir + "/k7.krn", std::string(4096, 'x'));
         },
         2, "", "SHA-256"},
        {"two trusted keys, signed by the second", trustAB, signedBy("b"), 0, b, ""},
        {"a malformed signature", trustA,
         [&](const std::string&, const std::string& job) { Write(job + ".minisig", "untrusted comment: x\nnot base64!\n"); }, 2, "",
         "not a minisign signature"},
        {"a malformed trust file", keys.Path() + "/bad.trust", signedBy("a"), 2, "", "line 2: not a minisign public key"},
        {"a trust saved by Notepad", keys.Path() + "/notepad.trust", signedBy("a"), 0, a, ""},
        // A trust that is there but cannot be read refuses the job; it never means "no trust".
        {"a trust that is a link to nowhere", keys.Path() + "/dangling.trust", signedBy("a"), 2, "", "cannot read the trust file"},
        {"a trust that is a folder", keys.Path(), signedBy("a"), 2, "", "holds no public key"},
        {"no trust", "", [](const std::string&, const std::string&) {}, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatorHarness scanner;
        TempDir dir;
        dir.Write("k7.krn", MakeImage(4096));
        const std::string job = WriteJob(dir, "k7.krn", Sha256Sum(dir.Path() + "/k7.krn"), {scanner.Path()}, {"A1"});
        c.prepare(dir.Path(), job);
        std::vector<std::string> args = {"station", "--job", job, "--no-wait", "--json", "--journal", dir.Path() + "/journal.sqlite"};
        if (!c.trust.empty())
            args.insert(args.end(), {"--trust", c.trust});
        const auto r = RunProcess(kFlash, args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The emulator is stopped before its counters are read.
        const long bytesIn = static_cast<long>(scanner.Stop().Stats().bytesIn);
        if (c.exit != 0) {
            EXPECT_EQ(bytesIn, 0) << "no byte reaches a scanner when the job is refused";
        } else {
            // With no trust given, this looks for a signer that is present but empty.
            EXPECT_NE(r.out.find("\"signer\":\"" + c.signer + "\""), std::string::npos) << r.out;
        }
    }
}

}  // namespace
