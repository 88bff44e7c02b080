// index add: a release added to an index folder, the index's version raised; the engineer
// then signs index.json with minisign.
#include "cli/Update.h"
#include "journal/Utf8Path.h"
#include "release/Digest.h"
#include "station/ExitCode.h"
#include "station/UtcTime.h"
#include "update/ReleaseIndex.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Prints the reason on stderr and hands back the exit code, so a check can end the command in one
// statement. Bad arguments and failed writes share kExitUsage.
int Fail(const std::string& reason)
{
    std::cerr << "kelmo_flash: " << reason << "\n";
    return kExitUsage;
}

}  // namespace

// Arguments are checked before the folder is touched. Then the file is copied in, its entry is
// added to the index in memory, and the new text is parsed once more before it goes to disk.
// index.json itself changes only at the rename, so a failure before that leaves the old index and
// its signature as they were.
int RunIndexAdd(const IndexOptions& options)
{
    const std::string product = NormalProduct(options.product);
    if (product.empty())
        return Fail("--product takes 8 hex digits, as `kelmo_flash info` shows");
    const fs::path source = PathOfUtf8(options.file);
    const std::string name = Utf8Of(source.filename());
    if (const std::string why = FileNameProblem(name); !why.empty())
        return Fail("the file's name \"" + name + "\" " + why);
    std::string kind = options.kind;
    if (kind.empty()) {
        // Lowered for the comparison alone: K7.KRN counts as "sof", while the index keeps the name
        // as it was given.
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        kind = lower.ends_with(".krn") ? "sof" : lower.ends_with(".dtc") ? "dtc" : "";
        if (kind.empty())
            return Fail("cannot tell what " + name + " holds: give -k sof or -k dtc");
    }
    nlohmann::ordered_json notes = nlohmann::ordered_json::object();
    for (const std::string& note : options.notes) {
        // The first '=' splits the note, so the text may hold more of them: en=a=b gives "a=b".
        const auto eq = note.find('=');
        if (eq == std::string::npos)
            return Fail("--notes takes LANG=TEXT, not \"" + note + "\"");
        // "\n" typed on a command line is a new line in the notes.
        std::string text;
        // Only a backslash directly before an n is replaced, and both characters are consumed; any
        // other backslash, a last one included, stays as typed.
        for (std::size_t i = eq + 1; i < note.size(); ++i) {
            if (note[i] == '\\' && i + 1 < note.size() && note[i + 1] == 'n') {
                text += '\n';
                ++i;
            } else {
                text += note[i];
            }
        }
        // A language given twice keeps its last text.
        notes[note.substr(0, eq)] = text;
    }
    if (!notes.contains("en"))
        return Fail("--notes en=TEXT is required: English is what every desk can show");

    std::error_code ec;
    const fs::path folder = PathOfUtf8(options.folder);
    fs::create_directories(folder, ec);
    const fs::path indexPath = folder / "index.json";
    // A new index starts at version 0, so the first release added makes it version 1.
    nlohmann::ordered_json index{{"format", kIndexFormat}, {"version", 0}, {"expires", ""}, {"products", nlohmann::ordered_json::object()}};
    if (fs::exists(indexPath, ec)) {
        std::ifstream in(indexPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        ReleaseIndex check;
        std::string error;
        // ParseIndex only vets the text. The edit is made on the parsed JSON instead, which keeps
        // the file's fields and their order; checking first matters because parse throws on
        // malformed text.
        if (!ParseIndex(text.str(), check, error))
            return Fail(indexPath.string() + ": " + error);
        index = nlohmann::ordered_json::parse(text.str());
    }

    const fs::path target = folder / source.filename();
    // A file that already lies in the folder is the target itself: it is neither copied nor
    // refused as a duplicate.
    if (!fs::equivalent(source, target, ec)) {
        if (fs::exists(target, ec))
            return Fail(target.string() + " is there already: a release's file is never replaced under the same name");
        fs::copy_file(source, target, ec);
        if (ec)
            return Fail("cannot copy " + options.file + " into " + options.folder + ": " + ec.message());
    }
    // Digest and size are taken from the file in the folder, the one that gets published, not from
    // the source.
    const std::string sha = Sha256OfFile(target.string());
    const auto size = static_cast<std::int64_t>(fs::file_size(target, ec));
    const std::time_t now = std::time(nullptr);
    nlohmann::ordered_json release{{"version", options.version}, {"kind", kind},  {"file", name},
                                   {"size", size},               {"sha256", sha}, {"date", options.date.empty() ? UtcText(now).substr(0, 10) : options.date},
                                   {"notes", notes}};
    // Missing products and channels are created by the indexing, and a new channel arrives as null
    // and becomes an array. The reference points into index, so finish with it before adding keys
    // at the top level.
    auto& list = index["products"][product]["channels"][options.channel];
    if (!list.is_array())
        list = nlohmann::ordered_json::array();
    // A version must be unique within its product and channel; another channel may carry the same
    // one.
    for (const auto& r : list)
        if (r.value("version", "") == options.version)
            return Fail("product " + product + " has release " + options.version + " on channel " + options.channel + " already");
    list.push_back(release);
    index["version"] = index.value("version", std::int64_t{0}) + 1;
    // Widened before the multiplication, so that many days do not overflow an int: 30 days are
    // 2592000 seconds.
    index["expires"] = UtcText(now + static_cast<std::time_t>(options.expiresDays) * 86400);
    const std::string text = index.dump(2) + "\n";
    ReleaseIndex check;
    std::string error;
    if (!ParseIndex(text, check, error))
        return Fail(error);
    const fs::path temp = folder / "index.json.new";
    {
        // The inner block closes the stream before the rename, since Windows will not rename a
        // file that is still open for writing.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return Fail("cannot write " + temp.string());
    }
    fs::rename(temp, indexPath, ec);
    if (ec)
        return Fail("cannot write " + indexPath.string() + ": " + ec.message());
    // The old signature is for the old bytes: gone, so that no one publishes the pair.
    fs::remove(folder / "index.json.minisig", ec);
    std::cout << "index version " << index["version"].get<std::int64_t>() << ": product " << product << " release " << options.version
              << " (" << options.channel << ", " << size << " bytes, SHA-256 " << sha << "), expires " << index["expires"].get<std::string>()
              << "\nnow sign it: minisign -S -s YOUR.key -m " << indexPath.string() << "\n";
    return 0;
}
