/*
 * Reads the update settings, loads a signed release index from a folder or a server, and brings a
 * chosen release into a local cache. LoadIndex accepts an index only after its signature, content,
 * expiry and version have been checked, in that order. ReleasesFor then picks from the loaded
 * index, and ObtainRelease holds the bytes it copies or downloads against the size and SHA-256
 * given there. What lasts between runs lies on disk: the highest index version seen per base, the
 * last good copy of a served index, and the release cache with its unfinished .part files.
 */
#include "update/Updater.h"

#include "journal/Journal.h"
#include "journal/Utf8Path.h"
#include "release/Digest.h"
#include "release/Minisign.h"
#include "station/UtcTime.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Both limits apply to bytes read before the signature is checked, so LoadIndex does not take in
// an endless answer.
constexpr std::int64_t kIndexMaxBytes = 4 * 1024 * 1024;
constexpr std::int64_t kSignatureMaxBytes = 4096;

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string Trim(std::string s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    // A blank text has no first character to find; b is then npos, and substr would throw on it.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The whole of a small local file, refusing one larger than max.
bool ReadSmallFile(const std::string& path, std::int64_t max, std::string& text, std::string& error)
{
    std::ifstream in(PathOfUtf8(path), std::ios::binary);
    if (!in)
        return error = "cannot read " + path, false;
    // One byte more than allowed is asked for. A file of exactly max bytes passes, while a longer
    // one fills max + 1 and is refused without reading the rest.
    text.assign(static_cast<std::size_t>(max) + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (static_cast<std::int64_t>(text.size()) > max)
        return error = path + " is larger than " + std::to_string(max) + " bytes: not an index", false;
    return true;
}

std::string BaseKey(std::string base);

// Gets one small file by name, from disk or over the network. unreachable is written only on the
// network path, so for a folder the false set by LoadIndex stays and no kept copy is tried.
bool Fetch(const std::string& base, const std::string& name, std::int64_t max, const UpdateSettings& settings, std::string& text,
           std::string& error, bool* unreachable = nullptr)
{
    const std::string where = JoinBase(base, name);
    if (!IsUrl(base))
        return ReadSmallFile(where, max, text, error);
    FetchSettings fetch;
    fetch.ca = settings.ca;
    fetch.stallSeconds = settings.stallSeconds;
    const FetchResult r = FetchText(where, max, text, fetch, error);
    if (r == FetchResult::TooLarge)
        error = where + " is larger than " + std::to_string(max) + " bytes: not an index";
    if (unreachable)
        *unreachable = r == FetchResult::Unreachable;
    return r == FetchResult::Ok;
}

// Where the last verified copy of a served index is kept, for a desk that is offline.
std::string IndexCopyFolder(const std::string& base)
{
    const std::string cache = CacheFolder();
    if (cache.empty())
        return {};
    // BaseKey comes first so that a base with and without a trailing slash shares one copy. The
    // hash then makes a folder name free of slashes and colons.
    const std::string key = BaseKey(base);
    return JoinBase(JoinBase(cache, "index"), Sha256OfBytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

// A failure here is not reported and does not fail LoadIndex, which already has its index. The
// signature is checked again when the copy is read, so an index and a signature that do not match
// are refused then.
void KeepIndexCopy(const std::string& base, const std::string& text, const std::string& signature)
{
    const std::string folder = IndexCopyFolder(base);
    if (folder.empty())
        return;
    std::error_code ec;
    fs::create_directories(PathOfUtf8(folder), ec);
    for (const auto& [name, bytes] : {std::pair{"index.json", &text}, std::pair{"index.json.minisig", &signature}}) {
        const std::string path = JoinBase(folder, name);
        // The unnamed stream is destroyed at the end of this statement, which closes the file
        // before the rename; Windows would not rename it while it is open.
        std::ofstream(PathOfUtf8(path + ".new"), std::ios::binary | std::ios::trunc) << *bytes;
        fs::rename(PathOfUtf8(path + ".new"), PathOfUtf8(path), ec);
    }
}

std::string StateFile()
{
    std::string error;
    // The reason given by DefaultJournalFolder is dropped; CheckAndKeepVersion reports an empty
    // path in its own words.
    const std::string folder = DefaultJournalFolder(error);
    return folder.empty() ? std::string() : JoinBase(folder, "index-seen.json");
}

// Gives one spelling per base. It is the key of the versions seen and, hashed, the folder name of
// the kept copy, so a change in its result would make CheckAndKeepVersion forget the highest
// version seen from that base.
std::string BaseKey(std::string base)
{
    // Stops at one character, so that the root folder "/" is not cut to nothing.
    while (base.size() > 1 && (base.back() == '/' || base.back() == '\\'))
        base.pop_back();
    if (!IsUrl(base)) {
        std::error_code ec;
        // A relative and an absolute path to the same folder become one key here. If this fails,
        // the trimmed text serves instead.
        const fs::path p = fs::weakly_canonical(PathOfUtf8(base), ec);
        if (!ec)
            return Utf8Of(p);
    }
    return base;
}

// The rollback rule: an index's version is never below the highest this user has seen from
// that base. The new highest is kept once the index passed every other check.
bool CheckAndKeepVersion(const std::string& base, std::int64_t version, std::string& error)
{
    const std::string path = StateFile();
    if (path.empty())
        return error = "no state folder to keep the index's version in (set HOME or XDG_STATE_HOME)", false;
    nlohmann::json seen = nlohmann::json::object();
    if (std::string text, readError; fs::exists(PathOfUtf8(path)) && ReadSmallFile(path, 1 << 20, text, readError)) {
        seen = nlohmann::json::parse(text, nullptr, false);
        // A damaged state must not reopen the door to rollbacks silently.
        if (seen.is_discarded() || !seen.is_object())
            return error = path + " is damaged: remove it only if you know no older index can be served to you", false;
    }
    const std::string key = BaseKey(base);
    std::int64_t highest = 0;
    if (seen.contains(key) && seen[key].is_object() && seen[key].contains("version") && seen[key]["version"].is_number_integer())
        highest = seen[key]["version"].get<std::int64_t>();
    // With 7 as the highest seen, 6 is refused, 7 passes with nothing to write, and 8 passes and
    // is recorded. A base with no entry starts from 0.
    if (version < highest)
        return error = "the index is version " + std::to_string(version) + ", older than version " + std::to_string(highest) +
                       " already seen from there: a rollback or a frozen mirror; not used",
               false;
    if (version == highest)
        return true;
    // Only this base's entry changes; the others were read into seen and are written back with it.
    seen[key] = {{"version", version}};
    std::error_code ec;
    fs::create_directories(PathOfUtf8(path).parent_path(), ec);
    const std::string temp = path + ".new";
    {
        // The enclosing block closes the stream before the rename. Writing to a second file leaves
        // the old state in place until the new one takes over its name.
        std::ofstream out(PathOfUtf8(temp), std::ios::trunc);
        out << seen.dump(2) << "\n";
        if (!out)
            return error = "cannot write " + temp, false;
    }
    fs::rename(PathOfUtf8(temp), PathOfUtf8(path), ec);
    if (ec)
        return error = "cannot write " + path, false;
    return true;
}

// "2026-12-18 10:00 UTC", as a person reads it.
std::string ShownUtc(std::time_t t)
{
    // Counts on UtcText giving the date in the first ten characters and HH:MM at offset 11, as in
    // the form ParseUtc reads.
    const std::string iso = UtcText(t);
    return iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
}

// A folder of the user's as the platform names it: %windowsVar%\kelmo_isp\leaf, or
// $xdgVar/kelmo_isp/leaf with ~/homeDefault when it is unset. Empty when neither is there.
std::string UserFolder([[maybe_unused]] const char* windowsVar, [[maybe_unused]] const char* xdgVar,
                       [[maybe_unused]] const char* homeDefault, const std::string& leaf)
{
#ifdef _WIN32
    const std::string base = Env(windowsVar);
    return base.empty() ? std::string() : base + "\\kelmo_isp\\" + leaf;
#else
    std::string base = Env(xdgVar);
    // A relative value is treated as unset, as the XDG rules ask; otherwise the folder would
    // depend on where the program was started.
    if (base.empty() || base[0] != '/') {
        if (Env("HOME").empty())
            return {};
        base = Env("HOME") + "/" + homeDefault;
    }
    return base + "/kelmo_isp/" + leaf;
#endif
}

}  // namespace

std::string ConfigPath() { return UserFolder("APPDATA", "XDG_CONFIG_HOME", ".config", "kelmo_isp.conf"); }

// A missing file is no error and leaves settings alone. Values read here overwrite what settings
// already holds, so a source that should win over the file must be applied after this call. When a
// line is refused, the lines above it have already taken effect.
bool LoadConfig(UpdateSettings& settings, std::string& error)
{
    const std::string path = ConfigPath();
    std::error_code ec;
    if (path.empty() || !fs::exists(PathOfUtf8(path), ec))
        return true;
    std::string text;
    if (!ReadSmallFile(path, 64 * 1024, text, error))
        return false;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        line = Trim(line);
        // A # marks a comment only at the start of a line; after a value it is part of that value.
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find('=');
        // The first equals sign splits the line, so "trust = a=b" gives the value "a=b". Without
        // one, eq is npos, the whole line becomes the key and the next check refuses it.
        const std::string key = Trim(line.substr(0, eq)), value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
        if (eq == std::string::npos || value.empty())
            return error = path + " line " + std::to_string(n) + ": not \"key = value\"", false;
        if (key == "index")
            settings.index = value;
        else if (key == "channel")
            settings.channel = value;
        else if (key == "trust")
            settings.trust = value;
        else if (key == "ca")
            settings.ca = value;
        else if (key == "lang")
            settings.lang = value;
        else
            return error = path + " line " + std::to_string(n) + ": \"" + key + "\" is not a setting (index, channel, trust, ca, lang)", false;
    }
    return true;
}

// Go by the return value and not by error: when the kept copy steps in, error may still hold the
// reason the fetch failed although the result is true. After false, loaded may be partly filled.
bool LoadIndex(const UpdateSettings& settings, LoadedIndex& loaded, std::string& error)
{
    const std::string& base = settings.index;
    if (base.empty())
        return error = "no release index: name one with --index URL|FOLDER or \"index = ...\" in " + ConfigPath(), false;
    // Without this test, an address with another scheme, such as ftp, would be taken for a folder
    // name and end in a puzzling read error.
    if (base.find("://") != std::string::npos && !IsUrl(base))
        return error = base + ": an index is served over http:// or https://, or is a folder", false;
    // Over a network, the expiry time is what exposes an old index that is still being served, so
    // it cannot be waived there.
    if (settings.allowExpired && IsUrl(base))
        return error = "--allow-expired is only for a folder you name, not for " + base, false;
    const std::string trust = settings.trust.empty() ? DefaultTrustFile() : settings.trust;
    if (trust.empty())
        return error = "no trust to check the index's signature with: name the maker's public keys with --trust FILE", false;
    std::vector<PublicKey> keys;
    if (!LoadTrust(trust, keys, error))
        return false;

    std::string text, signature;
    bool unreachable = false, offline = false;
    if (!Fetch(base, "index.json", kIndexMaxBytes, settings, text, error, &unreachable)) {
        // Offline: the copy that passed last time, checked again as if it had just come.
        const std::string copy = IndexCopyFolder(base);
        std::string copyError;
        // Only an unreachable server leads to the copy; an oversized answer, for one, ends here.
        // copyError is kept apart so that a missing copy leaves the message of the failed fetch
        // standing.
        if (!unreachable || copy.empty() || !ReadSmallFile(JoinBase(copy, "index.json"), kIndexMaxBytes, text, copyError) ||
            !ReadSmallFile(JoinBase(copy, "index.json.minisig"), kSignatureMaxBytes, signature, copyError))
            return false;
        offline = true;
    } else if (!Fetch(base, "index.json.minisig", kSignatureMaxBytes, settings, signature, error)) {
        // There is no fallback on this path: once index.json has come, failing to get its
        // signature is final.
        error = "the index is not signed: " + error;
        return false;
    }
    // The signature is checked over the raw bytes before ParseIndex sees them, so text that fails
    // it does not reach the parser.
    const Verified verified = VerifySignature(std::vector<std::uint8_t>(text.begin(), text.end()), signature, keys, "the index");
    if (!verified.ok)
        return error = "the index's signature is not good: " + verified.reason, false;
    loaded = LoadedIndex{};
    if (!ParseIndex(text, loaded.index, error))
        return false;
    loaded.base = base;
    if (!IsUrl(base)) {
        std::error_code ec;
        // Made absolute so that ObtainRelease still finds the folder if the working directory
        // changes later.
        const fs::path absolute = fs::absolute(PathOfUtf8(base), ec);
        if (!ec)
            loaded.base = Utf8Of(absolute);
    }
    loaded.offline = offline;
    loaded.signer = verified.signer;
    loaded.signerComment = verified.signerComment;
    const std::time_t now = std::time(nullptr);
    // The moment of expiry already counts as expired. allowExpired was ruled out for URLs above,
    // so a served index, or the kept copy of one, stops here once it is out of date.
    if (loaded.index.expires <= now) {
        if (!settings.allowExpired)
            return error = "the index expired on " + ShownUtc(loaded.index.expires) +
                           ": its maker has not renewed it, or an old copy is being served; not used",
                   false;
        loaded.expired = true;
    }
    // Comes after the other checks because it records the version. An index refused for its expiry
    // must not raise the highest seen and so shut out lower versions.
    if (!CheckAndKeepVersion(base, loaded.index.version, error))
        return false;
    // An offline load took these bytes from the copy itself, so there is nothing new to keep.
    if (IsUrl(base) && !offline)
        KeepIndexCopy(base, text, signature);
    return true;
}

// The pointers lead into loaded.index, so loaded must outlive them and must not be loaded again
// while they are in use. An empty channel selects all channels. When nothing matches, the list is
// empty and error says why.
std::vector<const Release*> ReleasesFor(const LoadedIndex& loaded, const std::string& product, const std::string& channel,
                                        std::string& error)
{
    std::vector<const Release*> out;
    const auto it = loaded.index.products.find(NormalProduct(product));
    if (it == loaded.index.products.end()) {
        error = "the index has no release for product " + product;
        return out;
    }
    for (const auto& [name, releases] : it->second)
        if (channel.empty() || name == channel)
            for (const Release& r : releases)
                out.push_back(&r);
    if (out.empty()) {
        std::string channels;
        for (const auto& [name, releases] : it->second)
            channels += (channels.empty() ? "" : ", ") + name;
        error = "the index has no release for product " + product + " on channel \"" + channel + "\" (it has: " + channels + ")";
    }
    // Each channel is sorted by itself, but the joined list is not: 3.0, 1.0 followed by 2.0
    // becomes 3.0, 2.0, 1.0. Equal versions stay in order of channel name, as the map gave them.
    if (channel.empty())
        std::stable_sort(out.begin(), out.end(), [](const Release* a, const Release* b) { return CompareVersions(a->version, b->version) > 0; });
    return out;
}

// Releases lie here in folders named by their SHA-256, beside the "index" folder of
// IndexCopyFolder; 64 hex digits cannot clash with that name.
std::string CacheFolder()
{
#ifdef _WIN32
    return UserFolder("LOCALAPPDATA", "", "", "cache");
#else
    return UserFolder("", "XDG_CACHE_HOME", ".cache", "releases");
#endif
}

// The file is hashed on each call, so being present under the right name is not enough. An empty
// result comes with the reason in why.
std::string CachedRelease(const std::string& sha256, const std::string& file, std::int64_t size, std::string& why)
{
    const std::string folder = CacheFolder();
    if (folder.empty() || !FileNameProblem(file).empty())
        return why = "no cache", std::string();
    const fs::path path = PathOfUtf8(JoinBase(JoinBase(folder, sha256), file));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return why = "not in the cache", std::string();
    const std::string text = Utf8Of(path);
    if (Sha256OfFile(text) != sha256) {
        // A cached copy that changed is never used, and never kept to be found again.
        fs::remove(path, ec);
        return why = "the cached copy had changed and was removed", std::string();
    }
    // The hash has matched by now, so a different size means that the number passed in is off; the
    // file stays.
    if (static_cast<std::int64_t>(fs::file_size(path, ec)) != size)
        return why = "the cached copy is not of the size asked for", std::string();
    return text;
}

// Tries the cache, then copies or downloads into a .part file, checks its hash and renames it. The
// final name is therefore given only to content that matched. On failure path is left empty.
bool ObtainRelease(const std::string& base, const Release& release, const UpdateSettings& settings,
                   const std::function<void(std::int64_t, std::int64_t)>& progress, std::string& path, std::string& error)
{
    std::string why;
    path = CachedRelease(release.sha256, release.file, release.size, why);
    if (!path.empty())
        return true;
    const std::string folder = CacheFolder();
    if (folder.empty())
        return error = "no cache folder for downloads (set HOME or XDG_CACHE_HOME)", false;
    const std::string dir = JoinBase(folder, release.sha256);
    std::error_code ec;
    fs::create_directories(PathOfUtf8(dir), ec);
    // The part file lies in a folder named by the expected hash, so a download is resumed only for
    // that content and not mixed with another release of the same file name.
    const std::string target = JoinBase(dir, release.file), part = target + ".part";
    const std::string source = JoinBase(base, release.file);

    if (!IsUrl(base)) {
        // From a folder or a stick: copied, and never more than the index's size read.
        std::ifstream in(PathOfUtf8(source), std::ios::binary);
        if (!in)
            return error = "cannot read " + source, false;
        std::ofstream out(PathOfUtf8(part), std::ios::binary | std::ios::trunc);
        std::vector<char> buffer(256 * 1024);
        std::int64_t done = 0;
        // At exactly release.size one more read is tried, to see whether the source goes on. For a
        // size of 524288, two full buffers fit, and a third read that brings even one byte refuses
        // the file.
        while (in && done <= release.size) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::int64_t got = in.gcount();
            if (got <= 0)
                break;
            if (done + got > release.size) {
                out.close();
                fs::remove(PathOfUtf8(part), ec);
                return error = source + " is larger than the " + std::to_string(release.size) + " bytes the index gives: not used", false;
            }
            out.write(buffer.data(), static_cast<std::streamsize>(got));
            done += got;
            if (progress)
                progress(done, release.size);
        }
        // Closed before the test because the last buffered bytes may reach the disk only now, and
        // a full disk would show here.
        out.close();
        if (!out)
            return error = "cannot write " + part + " (is the disk full?)", false;
        if (done < release.size) {
            fs::remove(PathOfUtf8(part), ec);
            return error = source + " has only " + std::to_string(done) + " of the " + std::to_string(release.size) +
                           " bytes the index gives: not used",
                   false;
        }
    } else {
        FetchSettings fetch;
        fetch.ca = settings.ca;
        fetch.stallSeconds = settings.stallSeconds;
        fetch.progress = progress;
        fetch.cancelled = settings.cancelled;
        // Makes at most six requests, attempts 0 to 5, each going on from the bytes already in the
        // part file. A break means the file has its full size; the hash below then judges the
        // content.
        for (int attempt = 0;; ++attempt) {
            std::int64_t have = fs::exists(PathOfUtf8(part), ec) ? static_cast<std::int64_t>(fs::file_size(PathOfUtf8(part), ec)) : 0;
            if (have > release.size) {
                fs::remove(PathOfUtf8(part), ec);
                have = 0;
            }
            // A part that an earlier run left complete needs no request and goes straight to the
            // hash.
            if (have == release.size)
                break;
            std::ofstream out(PathOfUtf8(part), std::ios::binary | std::ios::app);
            std::int64_t taken = 0;
            std::string fetchError;
            const FetchResult r = FetchUrl(
                source, have, release.size,
                [&](const char* data, std::size_t n, bool restart) {
                    // On a restart the data begins again at the first byte. The file was opened
                    // for appending, so with 1000 of 5000 bytes present it would otherwise grow to
                    // 6000.
                    if (restart) {
                        out.close();
                        out.open(PathOfUtf8(part), std::ios::binary | std::ios::trunc);
                        have = 0;
                    }
                    out.write(data, static_cast<std::streamsize>(n));
                    taken += static_cast<std::int64_t>(n);
                    return static_cast<bool>(out);
                },
                fetch, fetchError);
            out.close();
            if (r == FetchResult::TooLarge) {
                fs::remove(PathOfUtf8(part), ec);
                return error = source + " sent more than the " + std::to_string(release.size) + " bytes the index gives: stopped there, not used",
                       false;
            }
            if (r == FetchResult::Failed)
                return error = fetchError, false;
            // Measured on disk and not summed from have and taken, since a restart drops what was
            // there before.
            const std::int64_t now = fs::exists(PathOfUtf8(part), ec) ? static_cast<std::int64_t>(fs::file_size(PathOfUtf8(part), ec)) : 0;
            if (now == release.size)
                break;
            // Broken, or ended short: go on from where it stopped while bytes keep coming.
            if (taken == 0 || attempt >= 5) {
                if (r == FetchResult::Broken && taken == 0 && have == 0)
                    return error = fetchError, false;
                return error = source + " sent only " + std::to_string(now) + " of the " + std::to_string(release.size) +
                               " bytes the index gives" + (r == FetchResult::Broken ? " (" + fetchError + ")" : "") +
                               "; what came is kept to go on from next time",
                       false;
            }
        }
    }
    const std::string got = Sha256OfFile(part);
    if (got != release.sha256) {
        // The part has to go: left at its full size, it would make the next call skip the download
        // and fail on the same bytes again.
        fs::remove(PathOfUtf8(part), ec);
        return error = release.file + " has SHA-256 " + got + ", not the index's " + release.sha256 +
                       ": damaged or tampered with; not used",
               false;
    }
    fs::rename(PathOfUtf8(part), PathOfUtf8(target), ec);
    if (ec)
        return error = "cannot keep " + target + ": " + ec.message(), false;
    path = target;
    return true;
}
