// releases and update: the newest signed release for the scanner on a port, found from what it
// says it is, verified, and written exactly as `write` does.
#include "cli/Commands.h"
#include "res/Language.h"
#include "cli/PortAccess.h"
#include "cli/Update.h"
#include "link/DeviceText.h"
#include "link/PortNames.h"
#include "release/Digest.h"
#include "update/DeskJournal.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

namespace {

// Settings: the config file first, then what the command line says.
bool Settings(const UpdateOptions& options, UpdateSettings& settings, std::string& error)
{
    if (!LoadConfig(settings, error))
        return false;
    // An empty string stands for "not given", so a config value stays unless the option has text:
    // with channel = beta in the file and no --channel, beta is used. An option therefore cannot
    // blank out a configured value.
    if (!options.index.empty())
        settings.index = options.index;
    if (!options.channel.empty())
        settings.channel = options.channel;
    if (!options.trust.empty())
        settings.trust = options.trust;
    if (!options.ca.empty())
        settings.ca = options.ca;
    // Unlike the strings above, these are assigned whatever the config file said: the timeout has
    // a default of 30, so there is no telling "not given" from a chosen 30 here.
    settings.allowExpired = options.allowExpired;
    settings.stallSeconds = options.timeout;
    settings.lang = lang::Active();
    return true;
}

// Four spaces go in front of the text and after each newline, so "a\nb" comes out as two lines
// indented alike. Empty text gives just the four spaces, and a closing newline leaves a last line
// of four spaces.
std::string Indented(const std::string& text)
{
    std::string out = "    ";
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "    ";
    }
    return out;
}

// The ordered JSON type keeps the keys in the order written here. Notes are one text in the
// language asked for, not the whole set.
nlohmann::ordered_json ReleaseJson(const Release& r, const std::string& lang)
{
    return {{"product", r.product}, {"channel", r.channel}, {"version", r.version}, {"kind", r.kind}, {"file", r.file},
            {"size", r.size},       {"sha256", r.sha256},   {"date", r.date},       {"notes", r.Notes(lang)}};
}

void PrintRelease(const Release& r, const std::string& lang)
{
    std::cout << r.version << "  " << r.channel << "  " << r.kind << "  " << r.date << "  " << r.file << " (" << r.size << " bytes)\n"
              << Indented(r.Notes(lang)) << "\n";
}

// The scanner on the port: its product id, asked without writing anything.
int IdentifyOnPort(const UpdateOptions& options, std::string& product)
{
    // A session of its own, apart from the one a later write uses. Its exit status is the result;
    // product is set only on kExitDone and left as it was otherwise.
    CommonOptions common;
    common.port = options.port;
    common.quiet = true;
    common.trace = options.trace;
    Session session("identify", common);
    if (!session.OpenPort())
        return kExitPort;
    Session::ResetSignals();
    ProductAnswer answer;
    const bool found = AskProduct(session.Dlg(), answer);
    // Closed before the answer is looked at, so the link is given up on both paths and RunWrite
    // can be handed the same port name afterwards.
    session.Dlg().CloseLink();
    if (!found) {
        std::cerr << "kelmo_flash: " << lang::Tr("no scanner answered on " + options.port) << "\n";
        // An interrupt during the question also ends with no answer, so it is told apart here: a
        // script sees that the user stopped it, not that the scanner is absent.
        return Interrupted() ? kExitInterrupted : kExitNoDevice;
    }
    product = answer.product;
    return kExitDone;
}

bool Confirm(const UpdateOptions& options, const std::string& question)
{
    if (options.yes)
        return true;
    // The question goes to stderr and the answer comes from stdin, so both have to be terminals.
    // Stdout is not looked at: with --json it may well be redirected to a file while the user
    // still answers here.
    if (!IsTerminal(stdin) || !IsTerminal(stderr)) {
        std::cerr << "kelmo_flash: " << lang::Tr(question) << " " << lang::Tr("Not asked, as no one is at a terminal: run again with --yes")
                  << "\n";
        return false;
    }
    std::cerr << lang::Tr(question) << " [y/N] " << std::flush;  // y answers yes in every language
    std::string answer;
    std::getline(std::cin, answer);
    // Only the first character counts: "y", "Yes" and "yup" agree, while an empty line, end of
    // input or a leading space means no.
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Hands back the exit status it was given, so a caller can refuse and return in one statement. The
// reason is translated for stderr but goes into the JSON as passed in, which keeps that field the
// same in every language.
int Refuse(const UpdateOptions& options, int exit, const std::string& outcome, const std::string& reason)
{
    std::cerr << "kelmo_flash: " << lang::Tr(reason) << "\n";
    if (options.json) {
        nlohmann::ordered_json j{{"command", "update"}, {"outcome", outcome}, {"exit", exit}, {"reason", reason}};
        std::cout << j.dump() << "\n";
    }
    return exit;
}

CommonOptions WriteOptions(const UpdateOptions& options)
{
    CommonOptions common;
    common.port = options.port;
    common.trace = options.trace;
    common.json = options.json;
    common.quiet = options.quiet;
    return common;
}

// The last upgrade of this scanner here was cut: the same release again, from the cache.
int FinishCut(const UpdateOptions& options, const nlohmann::ordered_json& cut)
{
    // value() with a default makes a key that is absent from the record read as empty instead of
    // throwing. An empty version is allowed for: the texts below leave it out or name the file
    // instead.
    const std::string version = cut.value("release", "");
    const std::string sha = cut.value("sha256", ""), file = cut.value("file", "");
    std::cerr << "kelmo_flash: this scanner's last upgrade here did not end (" << CutSummary(cut)
              << (version.empty() ? std::string() : ", release " + version) << "): its flash may hold only part of it\n";
    std::string why, path = CachedRelease(sha, cut.value("file_name", ""), cut.value("size", std::int64_t{0}), why);
    // The second choice is the file at its recorded path, taken only if its digest still equals
    // the recorded one: it may have been replaced since, and another file would not finish the
    // same upgrade.
    if (path.empty() && !file.empty() && Sha256OfFile(file) == sha)
        path = file;
    if (path.empty())
        return -1;  // not here: the index has to give it again
    // Saying no is a final answer: kExitUsage is not negative, so RunUpdate returns it and does
    // not go on to the index. Only the -1 above makes it carry on.
    if (!Confirm(options, "Finish it now with the same release (" + (version.empty() ? file : version) + "), from " + path + "?"))
        return kExitUsage;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    for (const char* key : {"release", "channel", "index", "index_version", "signer", "file_name"})
        if (cut.contains(key))
            extra[key] = cut[key];
    extra["finishes"] = cut.value("upgrade_id", "");
    FileOptions fileOptions{path, cut.value("kind", ""), sha};
    return RunWrite(WriteOptions(options), fileOptions, options.noWait, extra, "update");
}

void SayOffline(const LoadedIndex& loaded)
{
    if (loaded.offline)
        std::cerr << "kelmo_flash: " << loaded.base << " cannot be reached: the index as verified last time (version "
                  << loaded.index.version << ", checked again) is used\n";
}

}  // namespace

UpdateCommands AddUpdateCommands(CLI::App& app, UpdateOptions& options, IndexOptions& index)
{
    UpdateCommands commands;
    // Called for releases and for update, which share one UpdateOptions: the same field receives
    // the value whichever of the two was typed. It captures by reference, which is fine as it is
    // used only while this function runs.
    const auto common = [&](CLI::App* c) {
        c->add_option("--index", options.index, "the maker's release index: an https:// or http:// base, or a folder (a USB stick);\n"
                                               "default: \"index = ...\" in " + ConfigPath());
        c->add_option("--channel", options.channel, "stable, beta, ... (default: stable, or \"channel = ...\" in the config file)");
        c->add_option("--trust", options.trust, "the maker's minisign public keys (default: the system's trusted.pub)");
        c->add_option("--ca", options.ca, "https: the CA certificate (PEM) to trust instead of the system's store");
        c->add_option("--timeout", options.timeout, "seconds a server may send nothing before the download fails (default 30)")
            ->check(CLI::Range(1, 600));
        c->add_flag("--allow-expired", options.allowExpired, "take an index past its expiry time: only from a folder you name, and said so in the record");
        c->add_flag("--json", options.json, "end stdout with one JSON object");
    };
    commands.releases = app.add_subcommand("releases", "what the release index offers for a scanner, the newest first, with its notes");
    // Neither this nor --product is marked required, since either will do; RunReleases checks that
    // exactly one was given.
    commands.releases->add_option("-p,--port", options.port, "the scanner's port: it is asked for its product id first, as `info` does");
    commands.releases->add_option("--product", options.product, "the product id (8 hex digits) instead of asking a scanner");
    common(commands.releases);
    commands.releases->footer("Examples:\n  kelmo_flash releases -p /dev/ttyACM0\n  kelmo_flash releases --product 0A0B0C0D --index /media/stick/kelmo --channel beta");

    commands.update = app.add_subcommand("update", "the newest signed release for the scanner on PORT: identified, the notes shown,\n"
                                                   "downloaded, verified and written exactly as `write` does");
    commands.update->add_option("-p,--port", options.port, "the scanner's port, as for write")->required();
    commands.update->add_option("--version", options.version, "this release instead of the newest");
    commands.update->add_flag("-y,--yes", options.yes, "write without asking (scripts); otherwise asked at the terminal");
    commands.update->add_flag("--no-wait", options.noWait, "skip the 12.5 s success ramp");
    commands.update->add_flag("-q,--quiet", options.quiet, "no progress line");
    commands.update->add_option("--trace", options.trace, "write every byte sent and received to FILE");
    common(commands.update);
    commands.update->footer(
        "Nothing is sent to the scanner but its identification until the index's signature, version and\n"
        "expiry and the file's size and SHA-256 have all been checked. A scanner whose last upgrade here\n"
        "was cut is offered the same release again, from the cache, even offline. Exit status as write.\n"
        "Examples:\n  kelmo_flash update -p /dev/ttyACM0\n  kelmo_flash update -p usb:1a86:7523 --index https://updates.example.com/kelmo --yes --json");

    commands.index = app.add_subcommand("index", "make releases: add one to an index folder, then sign index.json with minisign");
    // "index" does nothing by itself: without "add" after it the parser reports an error.
    commands.index->require_subcommand(1);
    commands.indexAdd = commands.index->add_subcommand("add", "add FILE as a release to the index in FOLDER (made when missing): the file is\n"
                                                               "copied there, its size and SHA-256 written, the index's version raised");
    commands.indexAdd->add_option("FOLDER", index.folder, "the index's folder")->required();
    // The file has to exist when the command line is parsed. FOLDER gets no such check, because a
    // missing one is made.
    commands.indexAdd->add_option("FILE", index.file, "the release's file (*.krn or *.DTC)")->required()->check(CLI::ExistingFile);
    commands.indexAdd->add_option("--product", index.product, "the product id it is for (8 hex digits)")->required();
    commands.indexAdd->add_option("--version", index.version, "the release's version (2.31)")->required();
    commands.indexAdd->add_option("--channel", index.channel, "stable (default), beta, ...");
    commands.indexAdd->add_option("-k,--kind", index.kind, "sof or dtc (default: from the extension)")->check(CLI::IsMember({"sof", "dtc"}));
    commands.indexAdd->add_option("--date", index.date, "the release's date, YYYY-MM-DD (default: today)");
    // A vector, so the option can be repeated and the texts gather in it. required() sees to at
    // least one; the LANG= part is not looked at by the parser.
    commands.indexAdd->add_option("--notes", index.notes, "LANG=TEXT, once per language; en is required (\\n: a new line)")->required();
    commands.indexAdd->add_option("--expires-days", index.expiresDays, "the index expires this many days from now (default 90)")
        ->check(CLI::Range(1, 3650));
    commands.indexAdd->footer("Then sign it, and publish the folder (index.json, index.json.minisig and the files):\n"
                              "  minisign -S -s release.key -m FOLDER/index.json -t \"index version N\"\n"
                              "Example:\n  kelmo_flash index add site 0A0B0C0D-2.31.krn --product 0A0B0C0D --version 2.31 \\\n"
                              "      --notes \"en=Faster trouble-code reading.\" --notes \"de=Schnelleres Lesen der Fehlercodes.\"");
    return commands;
}

int RunReleases(const UpdateOptions& options)
{
    UpdateSettings settings;
    std::string error;
    if (!Settings(options, settings, error))
        return Refuse(options, kExitUsage, "usage", error);
    // True when both are missing and also when both are given, so one test refuses either mistake.
    // With -p /dev/ttyACM0 alone it compares false with true and goes on.
    if (options.port.empty() == options.product.empty())
        return Refuse(options, kExitUsage, "usage", "name the scanner: -p PORT or --product ID");
    LoadedIndex loaded;
    // Comes before the scanner is asked, so a refused index ends the command without the port
    // being opened.
    if (!LoadIndex(settings, loaded, error))
        return Refuse(options, kExitFile, "index_refused", error);
    SayOffline(loaded);
    // Empty here when the text is no product id, which the else branch below refuses. With a port
    // given, the scanner's own answer replaces it.
    std::string product = NormalProduct(options.product);
    if (!options.port.empty()) {
        if (const int status = IdentifyOnPort(options, product); status != kExitDone)
            return status;
    } else if (product.empty()) {
        return Refuse(options, kExitUsage, "usage", "--product takes 8 hex digits, as `kelmo_flash info` shows");
    }
    // Every channel unless one was asked for.
    const auto releases = ReleasesFor(loaded, product, options.channel, error);
    if (options.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // The JSON carries the English notes whatever language is active, so its content does not
        // depend on the user's settings; the printed list below uses the active language.
        for (const Release* r : releases)
            list.push_back(ReleaseJson(*r, "en"));
        nlohmann::ordered_json j{{"command", "releases"}, {"product", product}, {"index", loaded.base}, {"index_version", loaded.index.version},
                                 {"expires", loaded.index.expiresText}, {"signer", loaded.signer}, {"releases", list}};
        // Written only when true, here and for the offline flag: a reader of the JSON should take
        // a missing key as false.
        if (loaded.expired)
            j["index_expired_allowed"] = true;
        if (loaded.offline)
            j["index_offline"] = true;
        std::cout << j.dump() << "\n";
    } else {
        std::cout << "product " << product << ": index version " << loaded.index.version << ", signed by "
                  << loaded.signer << (loaded.signerComment.empty() ? "" : " (" + loaded.signerComment + ")") << ", expires "
                  << loaded.index.expiresText << (loaded.expired ? " (EXPIRED: taken as you asked)" : "") << "\n";
        for (const Release* r : releases)
            PrintRelease(*r, lang::Active());
    }
    // Checked after the output, so a product with no releases still gets its heading, or a JSON
    // object with an empty list, before the reason goes to stderr.
    if (releases.empty()) {
        std::cerr << "kelmo_flash: " << error << "\n";
        return kExitMismatch;
    }
    return kExitDone;
}

int RunUpdate(const UpdateOptions& options)
{
    UpdateSettings settings;
    std::string error;
    if (!Settings(options, settings, error))
        return Refuse(options, kExitUsage, "usage", error);

    // A scanner cut off half-written here: the same release again, offline if need be.
    const PortInfo identity = PortIdentity(options.port);
    std::string finishVersion;
    // Looked up by the port's USB id and serial, not by product id: a scanner with half an upgrade
    // in its flash may be unable to say what it is. This has to stay ahead of loading the index
    // for the offline case to work.
    if (const auto cut = CutUpgrade(identity.UsbId(), identity.serial)) {
        const int status = FinishCut(options, *cut);
        if (status >= 0)
            return status;
        // Remembered so that the index is searched for the release that was cut, not for its
        // newest.
        finishVersion = cut->value("release", "");
        std::cerr << "kelmo_flash: " << lang::Tr("the release it was cut in is not in the cache: taking it from the index") << "\n";
    }

    LoadedIndex loaded;
    if (!LoadIndex(settings, loaded, error))
        return Refuse(options, kExitFile, "index_refused", error);
    SayOffline(loaded);
    std::string product;
    // The exit status is passed on unchanged; the outcome word only separates a port that would
    // not open from the other failures.
    if (const int status = IdentifyOnPort(options, product); status != kExitDone)
        return Refuse(options, status, status == kExitPort ? "port_error" : "no_device", "the scanner on " + options.port + " could not be identified");
    // Takes the channel from the settings, config file included, where RunReleases passes the bare
    // option and so lists all channels when none was named.
    const auto releases = ReleasesFor(loaded, product, settings.channel, error);
    if (releases.empty())
        return Refuse(options, kExitMismatch, "no_release", error);
    // --version wins over the cut release, and that over the newest. If 2.30 was cut and the index
    // offers 2.31 and 2.30, 2.30 is chosen, unless --version 2.31 was given.
    const std::string want = !options.version.empty() ? options.version : finishVersion;
    // front() needs the list to be non-empty, which the return above ensures, and counts on
    // ReleasesFor putting the newest first.
    const Release* chosen = releases.front();
    if (!want.empty()) {
        // Cleared so that a version not found is refused instead of quietly becoming the newest.
        // The match is on the exact text: "2.3" does not find "2.30".
        chosen = nullptr;
        for (const Release* r : releases)
            if (r->version == want)
                chosen = r;
        if (!chosen)
            return Refuse(options, kExitMismatch, "no_release",
                          "the index has no release " + want + " for product " + product + " on channel \"" + settings.channel + "\"");
    }
    std::cerr << "scanner " << product << ": release " << chosen->version << " (" << chosen->channel << ", " << chosen->date << ", "
              << chosen->kind << ")\n"
              << Indented(chosen->Notes(lang::Active())) << "\n";

    // Stays null under --quiet or when stderr is no terminal, and the callback then draws nothing.
    // Otherwise it points at the object progress owns, which lives until this function returns.
    ProgressLine* line = nullptr;
    std::unique_ptr<ProgressLine> progress;
    if (!options.quiet && StderrIsTerminal()) {
        progress = std::make_unique<ProgressLine>(stderr);
        line = progress.get();
    }
    std::string path;
    const bool got = ObtainRelease(loaded.base, *chosen, settings,
                                   [&](std::int64_t done, std::int64_t total) {
                                       // A total of zero or less means the length is not known
                                       // from the transfer; the size in the index stands in, so
                                       // the progress still has an end to count towards.
                                       if (line)
                                           line->Download(chosen->file, done, total > 0 ? total : chosen->size);
                                   },
                                   path, error);
    // Done whether or not the download succeeded, and before the refusal or the question goes to
    // the same stderr.
    if (line)
        line->Finish();
    if (!got)
        return Refuse(options, kExitFile, "download_refused", error + "; nothing was written to the scanner");
    // Asked once the file has been obtained, so the scanner is not left waiting on a download
    // after a yes, and a no leaves its flash untouched.
    if (!Confirm(options, "Write release " + chosen->version + " to the scanner on " + options.port + "?"))
        return kExitUsage;

    // FinishCut reads these six keys back from the record of a cut upgrade, so a key renamed here
    // must be renamed there too.
    nlohmann::ordered_json extra{{"release", chosen->version}, {"channel", chosen->channel}, {"index", loaded.base},
                                 {"index_version", loaded.index.version}, {"signer", loaded.signer}, {"file_name", chosen->file}};
    if (loaded.expired)
        extra["index_expired_allowed"] = true;
    if (loaded.offline)
        extra["index_offline"] = true;
    // Kind and digest come from the chosen index entry and not from the downloaded file, so the
    // write is given what the index promised.
    FileOptions fileOptions{path, chosen->kind, chosen->sha256};
    return RunWrite(WriteOptions(options), fileOptions, options.noWait, extra, "update");
}
