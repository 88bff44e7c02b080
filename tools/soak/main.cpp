// kelmo_soak: many upgrades through the real kelmo_flash against emulated scanners that
// misbehave in random, replayable ways, checking after each that a success is never claimed
// for a flash that differs from the file.
#include "tools/soak/Process.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// What one run does: the file, the emulator's faults and how the outcome is judged. Draw fills it,
// Image and StartEmulator act on it, and main uses its flags and time limit.
struct Plan {
    std::uint64_t seed = 0;
    std::size_t fileSize = 0;
    std::string product = "FFFFFFFF";
    std::vector<std::string> faults;
    bool recoverableOnly = true;  // every fault can be got past: the upgrade must succeed
    // A flipped byte was drawn: the upgrade may then fail, but it still must not claim success
    // over a wrong flash.
    bool mayFlip = false;
    std::vector<int> erasedAround;  // blocks that the image leaves erased, with the one before
    // Time allowed to kelmo_flash before it is killed and counted as a hang; Draw raises it for
    // large files and slow faults.
    int boundMs = 10000;
};

std::string Describe(const Plan& p)
{
    std::ostringstream out;
    out << "seed " << p.seed << ", " << p.fileSize << " bytes, product " << p.product << ", faults:";
    for (const auto& f : p.faults)
        out << " " << f;
    if (p.faults.empty())
        out << " none";
    return out.str();
}

// Turns a seed into a plan. All choices come from one generator, so a pick added, removed or moved
// changes what is drawn after it, and old seeds then give other plans.
Plan Draw(std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    // 0 to n - 1, so n must be above 0. Plain modulo gives the same number with every standard
    // library, which uniform_int_distribution does not promise.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    Plan plan;
    plan.seed = seed;
    // Sizes on and beside the edge of a 512-byte block; 4353 is 0x1101, which leaves room for just
    // one of the bytes Image puts at 0x1100.
    static constexpr std::size_t kSizes[] = {1, 511, 512, 1000, 4353, 6000, 20000, 65536, 140000};
    // The largest file a scanner of 2^21 bytes takes, the default emulator's.
    constexpr std::size_t kLargest = 2097152 + 65536;
    // One plan in twelve gets a large file: half of these have exactly kLargest bytes, the others
    // up to 2^20 - 1 fewer.
    if (pick(12) == 0)
        plan.fileSize = kLargest - static_cast<std::size_t>(pick(2) ? 0 : pick(1 << 20));
    else
        plan.fileSize = kSizes[pick(9)] + (pick(3) == 0 ? static_cast<std::size_t>(pick(4000)) : 0);
    // Rounded up: 512 bytes make 1 block, 513 make 2. No size is 0, so pick(blocks) is valid.
    const int blocks = static_cast<int>((plan.fileSize + 511) / 512);
    // For kLargest, 4224 blocks add 16896 ms to the 10000.
    plan.boundMs += 4 * blocks;  // a large file with faults drawn per reply
    const int exchanges = 1 + 4 * blocks;
    static const char* kReplies[] = {"f6", "f7", "f9", "fa"};
    // None to three faults, and the same kind may come up twice.
    const int count = pick(4);
    for (int i = 0; i < count; ++i) {
        const std::string cmd = std::string("cmd=") + kReplies[pick(4)];
        const std::string block = "block=" + std::to_string(pick(blocks));
        // 1 to 5. It must stay a single digit, because it is appended to "0.0": 3 gives p=0.03.
        const int percent = 1 + pick(5);
        const std::string p = "p=0.0" + std::to_string(percent);
        switch (pick(12)) {
        case 0: plan.faults.push_back("refuse:" + block + ",count=" + std::to_string(1 + pick(3))); break;
        case 1: plan.faults.push_back("refuse:" + p); break;
        case 2: plan.faults.push_back("checksum:" + cmd + "," + (pick(2) ? block : p)); break;
        case 3: plan.faults.push_back("echo:" + cmd + "," + (pick(2) ? block : p)); break;
        case 4: plan.faults.push_back("garbage:" + cmd + "," + (pick(2) ? block : p)); break;
        case 5: plan.faults.push_back("oversize:" + cmd + "," + block); break;
        case 6:
            plan.faults.push_back("drop:at=" + std::to_string(1 + pick(exchanges)));
            // With this fault a failed upgrade is accepted; the added time lets the program find
            // out and give up.
            plan.recoverableOnly = false;
            plan.boundMs += 15000;
            break;
        case 7:
            plan.faults.push_back("silent:after=" + std::to_string(pick(exchanges)));
            plan.recoverableOnly = false;
            plan.boundMs += 15000;
            break;
        case 8:
            plan.faults.push_back("hangup:after=" + std::to_string(pick(exchanges)));
            plan.recoverableOnly = false;
            break;
        case 9: {
            const int flipped = pick(blocks);
            plan.faults.push_back("flip:block=" + std::to_string(flipped));
            plan.mayFlip = true;
            if (pick(2)) {
                // The wrong byte hidden by a read-back cut short in an erased stretch, where
                // the block before reads back the same: only a reader that refuses a short
                // reply sees it.
                plan.faults.push_back("cut:cmd=f9,block=" + std::to_string(flipped) + ",keep=" + std::to_string(5 + pick(12)));
                // Image must erase this block and the one before, or the cut reply would not look
                // right.
                plan.erasedAround.push_back(flipped);
                plan.boundMs += 1100;
            }
            break;
        }
        case 10:
            plan.faults.push_back("noquery");
            plan.boundMs += 2000;
            if (plan.fileSize > 2097152)  // past the fallback identification's limit
                plan.recoverableOnly = false;
            break;
        case 11: {
            // Each reply cut short costs a read deadline while the rest is awaited.
            const bool drawn = pick(2) && blocks <= 300;  // drawn per reply over a large file: hours
            plan.faults.push_back("cut:" + cmd + "," + (drawn ? p : block) + (pick(2) ? ",keep=" + std::to_string(5 + pick(12)) : ""));
            // For a drawn fault the allowance follows the expected number of cut replies: 100
            // blocks at 3 percent give 1 + 200 * 3 / 100 = 7, so 7700 ms. A fault tied to one
            // block adds 1100 ms.
            plan.boundMs += 1100 * (drawn ? 1 + 2 * blocks * percent / 100 : 1);
            break;
        }
        }
    }
    if (pick(10) == 0) {
        plan.product = "01020304";  // another product: a file for it is refused
        plan.recoverableOnly = false;
    }
    return plan;
}

// Builds the file's content from the plan alone: random bytes first, then erased stretches, then
// the fixed bytes at 0x1100. The order matters, since each step overwrites the one before.
std::vector<std::uint8_t> Image(const Plan& plan)
{
    // The changed seed gives the content a random sequence apart from the one Draw used.
    std::mt19937_64 rng(plan.seed ^ 0x5eed);
    std::vector<std::uint8_t> bytes(plan.fileSize);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    // Real images have erased (0xFF) stretches, where neighbouring blocks are equal: a reply
    // cut short there would be completed by the block before it.
    const std::size_t blocks = (bytes.size() + 511) / 512;
    for (int run = static_cast<int>(rng() % 4); run > 0; --run) {
        const std::size_t first = rng() % blocks;
        // At least one block long and cut at the end of the file: with 10 blocks and first 4, last
        // falls between 5 and 10.
        const std::size_t last = std::min(blocks, first + 1 + rng() % (blocks / 2 + 1));
        // The last block may be partial: for 1000 bytes, block 2 would end at 1024, so the end is
        // held at 1000.
        std::fill(bytes.begin() + first * 512, bytes.begin() + std::min(bytes.size(), last * 512), 0xFF);
    }
    for (const int block : plan.erasedAround) {
        // Two blocks are filled: for block 5, bytes 2048 to 3071, which are blocks 4 and 5. Block
        // 0 has none before it, so blocks 0 and 1 are filled.
        const std::size_t first = static_cast<std::size_t>(std::max(0, block - 1)) * 512;
        std::fill(bytes.begin() + first, bytes.begin() + std::min(bytes.size(), first + 1024), 0xFF);
    }
    static constexpr std::uint8_t kId[] = {0x4B, 0x45, 0x4C, 0x4D};
    for (std::size_t k = 0; k < 4 && 0x1100 + k < bytes.size(); ++k)
        bytes[0x1100 + k] = kId[k];
    return bytes;
}

// A file that cannot be opened reads as empty, so a missing flash.bin never matches an image,
// which has at least one byte.
std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    // The temporary stream closes at the end of the statement, so the file is complete before
    // another program opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Emulator {
    pid_t pid = -1;
    std::string port;
};

// Starts the emulator with the plan's faults and its stdout in a file, then takes the first line
// of that file as the port. The caller must end and collect the process.
Emulator StartEmulator(const std::string& program, const Plan& plan, const std::string& dir)
{
    Emulator emu;
    std::vector<std::string> args = {program, "--product", plan.product, "--flash-file", dir + "/flash.bin",
                                     "--seed", std::to_string(plan.seed)};
    for (const auto& f : plan.faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    const std::string out = dir + "/emu.out";
    std::remove(out.c_str());  // never the previous emulator's port
    std::cout.flush();  // the child must not write our buffered lines a second time
    std::fflush(stdout);
    emu.pid = fork();
    if (emu.pid == 0) {
        // The descriptor stays redirected across execv, so the emulator writes to the file.
        freopen(out.c_str(), "w", stdout);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // Up to 200 tries 10 ms apart, about 2 seconds; after that the port is returned empty.
    for (int i = 0; i < 200 && emu.port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(out);
        std::getline(in, emu.port);
    }
    return emu;
}

// Derives the exit status that the printed text implies, for main to compare with the real one.
// Output with none of the texts gives -1, which no exit status equals, so it counts as wrong.
int ExpectedExitOfText(const std::string& out)
{
    static const std::pair<const char*, int> kTexts[] = {
        {"program successful!", 0}, {"program error,please reprogram!", 7}, {"program quit unconventionality!", 8},
        {"Can't find device", 4},   {"Product and file do not match!", 5}, {"File size is over scanner", 6},
        {"Now updating ...", 9},
    };
    // The first match in table order wins. "Now updating ..." stands last, so it decides only when
    // no other text of the table was printed.
    for (const auto& [text, code] : kTexts)
        if (out.find(text) != std::string::npos)
            return code;
    return -1;
}

}  // namespace

// For each run: draw a plan, write its image, start an emulator, run kelmo_flash against it, then
// compare the claimed result with the emulator's flash. Runs share one folder but each has its own
// emulator.
int main(int argc, char** argv)
{
    CLI::App app{"Soaks kelmo_flash write in upgrades against randomly faulty emulated scanners."};
    long runs = 100;
    std::uint64_t seed = 1;
    std::string flash = "build/bin/kelmo_flash", emulator = "build/bin/kelmo_scanner_emu";
    bool verbose = false;
    app.add_option("runs", runs, "how many upgrades");
    app.add_option("seed", seed, "seed of the whole soak; run i uses seed*1000003+i");
    app.add_option("--flash", flash, "kelmo_flash to test");
    app.add_option("--emulator", emulator, "kelmo_scanner_emu to use");
    app.add_flag("-v,--verbose", verbose, "a line for every run");
    CLI11_PARSE(app, argc, argv);

    char pattern[] = "/tmp/kelmo_soak_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    long falseSuccesses = 0, hangs = 0, crashes = 0, wrongExits = 0, successes = 0, intactFailures = 0;
    const auto began = std::chrono::steady_clock::now();
    for (long i = 0; i < runs; ++i) {
        // With seed 1, run 5 uses 1000008. Soaks with neighbouring seeds share no run seed until
        // one exceeds 1000003 runs.
        const Plan plan = Draw(seed * 1000003 + static_cast<std::uint64_t>(i));
        const auto image = Image(plan);
        const std::string file = dir + "/image.krn";
        WriteFile(file, image);
        // A flash left by the previous run could otherwise pass for this run's result.
        std::remove((dir + "/flash.bin").c_str());

        Emulator emu = StartEmulator(emulator, plan, dir);
        const ProcessResult r = RunProcess(flash, {"write", "-p", emu.port, "--no-wait", "-q", "--json", file}, -1, plan.boundMs);
        kill(emu.pid, SIGTERM);
        int status = 0;
        // The emulator has ended before its flash file is read, so the comparison sees a finished
        // file.
        waitpid(emu.pid, &status, 0);

        auto flashBytes = ReadFile(dir + "/flash.bin");
        auto padded = image;
        // The flash is compared in whole blocks, the tail of the last one expected as 0xFF: a
        // 1000-byte image is compared as 1024 bytes. Flash beyond that is not looked at.
        padded.resize((image.size() + 511) / 512 * 512, 0xFF);
        const bool flashMatches = flashBytes.size() >= padded.size() && std::equal(padded.begin(), padded.end(), flashBytes.begin());
        const bool success = !r.timedOut && r.signal == 0 && r.exit == 0;

        std::vector<std::string> problems;
        // Tested before the signal, because a run killed at its time limit also ends by SIGKILL
        // and would count as a crash.
        if (r.timedOut) {
            ++hangs;
            problems.push_back("no end within " + std::to_string(plan.boundMs) + " ms");
        } else if (r.signal != 0) {
            ++crashes;
            problems.push_back("killed by signal " + std::to_string(r.signal));
        } else {
            if (success && !flashMatches) {
                ++falseSuccesses;
                problems.push_back("claimed success but the flash differs from the file");
            }
            const int expected = ExpectedExitOfText(r.out);
            // The comma ends the number, so that exit 1 is not found in "exit":12.
            const bool jsonAgrees = r.out.find("\"exit\":" + std::to_string(r.exit) + ",") != std::string::npos;
            // Text, JSON and process status must agree, and a plan whose faults can all be got
            // past, with no flipped byte, must end in 0.
            if (expected != r.exit || !jsonAgrees || (plan.recoverableOnly && !plan.mayFlip && r.exit != 0)) {
                ++wrongExits;
                problems.push_back("exit " + std::to_string(r.exit) + " (text says " + std::to_string(expected) + ")");
            }
        }
        if (ReadFile(file) != image)
            problems.push_back("the data file was changed");
        successes += success;
        // A failure reported over a correct flash is not an error here; it is only counted for the
        // summary.
        intactFailures += !success && flashMatches;
        if (!problems.empty() || verbose) {
            std::cout << (problems.empty() ? "ok   " : "FAIL ") << "run " << i << ": " << Describe(plan) << " -> exit " << r.exit;
            for (const auto& p : problems)
                std::cout << "; " << p;
            std::cout << "\n";
            if (!problems.empty())
                std::cout << "     stderr: " << r.err.substr(0, 400) << "\n";
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << successes << " successes; " << intactFailures << " failures with a flash that happened to be right; "
              << seconds << " s\n";
    std::cout << runs << " runs, " << falseSuccesses << " false successes, " << hangs << " hangs, " << crashes << " crashes, "
              << wrongExits << " wrong exit statuses\n";
    std::filesystem::remove_all(dir);
    // Upgrades that failed as their plan allows do not affect the status; any of the four counts
    // above zero makes it 1.
    return falseSuccesses + hangs + crashes + wrongExits == 0 ? 0 : 1;
}
