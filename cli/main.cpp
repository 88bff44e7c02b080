// kelmo_flash: the upgrade of the dialog, for technicians, scripts and production lines.
#include "cli/Commands.h"
#include "cli/Collect.h"
#include "cli/Records.h"
#include "cli/Station.h"
#include "cli/Update.h"
#include "res/Language.h"
#include "res/Version.h"
#include "update/Updater.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace {

// Registers the options that info, write, verify and read have in common. The parser keeps
// references to the members of options and fills them in during parse, so the object must outlive
// the parse; main passes the same one for all four commands, which works because one run carries
// out one command. Without needsPort the port may be left out, and options.port then keeps its
// initial value.
void AddCommon(CLI::App* command, CommonOptions& options, bool needsPort)
{
    auto* port = command->add_option("-p,--port", options.port,
                                     "serial port: a device path (/dev/ttyACM0), COMn, n for the n-th line of `ports`, or\n"
                                     "usb:VID:PID[:SERIAL] for the one USB port with that identity");
    if (needsPort)
        port->required();
    command->add_option("--trace", options.trace, "write every byte sent and received to FILE (hex, ms since start)");
    // Sets the same options.json as the flag of that name on ports, so a Run function reads one
    // member whichever command was given.
    command->add_flag("--json", options.json, "end stdout with one JSON object describing the outcome");
    command->add_flag("-q,--quiet", options.quiet, "no progress line");
}

// Adds the data file and its kind for the two commands that compare a file with the scanner. FILE
// is positional and required, so leaving it out is a usage error before any port is opened.
// Without -k, file.kind keeps its initial value, and the choice by extension is made after the
// parse.
void AddFile(CLI::App* command, FileOptions& file)
{
    command->add_option("FILE", file.file, "data file: scanner software (*.krn) or trouble-code database (*.DTC)")->required();
    // The check compares exactly, with no folding of case: "sof" passes, while "SOF" is refused
    // during the parse.
    command->add_option("-k,--kind", file.kind, "what the file holds: sof or dtc (default: from the extension)")
        ->check(CLI::IsMember({"sof", "dtc"}));
}

}  // namespace

// Declares the commands, parses the arguments, sets the language and then hands over to one Run
// function, whose return value is the exit status. The order matters: every command and bound
// variable must exist before parse, and the language must be set before a Run function prints
// translated text.
int main(int argc, char** argv)
{
    // The first local of main, so it is destroyed last and stays in place through the parse and
    // the whole command.
    const InterruptHandling interrupts;

    // The list of exit statuses is plain text, not built from the kExit constants, so a change to
    // a constant needs a change here too.
    CLI::App app{"kelmo_flash writes scanner software (*.krn) or a trouble-code database (*.DTC) into the\n"
                 "flash of a diagnostic scanner over its USB serial port, reads every block back and\n"
                 "compares. Exit status: 0 done, 1 usage, 2 file unusable, 3 port cannot be opened, 4 no\n"
                 "device answered, 5 product and file do not match, 6 file too large for the flash,\n"
                 "7 read-back differs, 8 verification did not complete, 9 link lost while programming,\n"
                 "10 station: at least one scanner failed, 130 interrupted."};
    app.footer("Examples:\n"
               "  kelmo_flash ports\n"
               "  kelmo_flash info -p /dev/ttyACM0\n"
               "  kelmo_flash write -p /dev/ttyACM0 update.krn\n"
               "  kelmo_flash write -p 1 --no-wait --json codes.DTC\n"
               "  kelmo_flash write -p usb:1a86:7523 update.krn\n"
               "  kelmo_flash verify -p COM1 update.krn\n"
               "  kelmo_flash releases -p /dev/ttyACM0\n"
               "  kelmo_flash update -p /dev/ttyACM0 --index https://updates.example.com/kelmo\n"
               "  kelmo_flash read -p /dev/ttyACM0 --blocks 16 --start 0 dump.bin\n"
               "  kelmo_flash udev-rule -p /dev/ttyACM0\n"
               "  kelmo_flash station --match usb:1a86:7523 --watch --no-wait --log upgrades.jsonl update.krn\n"
               "  kelmo_flash station --job release.json --watch --log shift.jsonl --csv shift.csv\n"
               "Run `kelmo_flash COMMAND --help` for each command's options.");
    app.set_version_flag("--version", std::string("kelmo_flash ") + kKelmoVersion);
    // A command line without a command is a parse error. The dispatch at the end of main relies on
    // this: its last return runs read without testing for it.
    app.require_subcommand(1);
    // Every command takes it, before or after the command's name.
    std::string language;
    // When the option is absent, language stays empty, and lang::Choose gets that empty string
    // together with the config file's value.
    app.add_option("--lang", language,
                   "the language of texts for people: de, fr, es, pt_BR, zh_CN or en (default: \"lang = ...\" in the\n"
                   "config file, else the system's); JSON, records and exit statuses never change with it");
    // Lets a command pass an option it does not know up to the app, so that `write --lang de`
    // works as well as `--lang de write`. Subcommands copy this setting when they are created, so
    // the call must stay ahead of the first add_subcommand.
    app.fallthrough();

    // The variables from here on are bound by reference to the options below. What they hold
    // before the parse is the default for whatever the user leaves out, so a new default belongs
    // in the initializer.
    CommonOptions options;
    FileOptions file;
    bool noWait = false;
    // The 0 in blocks does not reach RunRead, because --blocks is required and at least 1; the 0
    // in start does, and is the documented default.
    long blocks = 0, start = 0;
    std::string out;

    auto* ports = app.add_subcommand("ports", "list serial ports, USB ones first: port, description and, for USB, VID:PID, serial number\n"
                                              "and the USB slot it is plugged into (tab-separated)");
    // Added by hand rather than through AddCommon, which would also offer a port, a trace and a
    // progress switch that a listing has no use for.
    ports->add_flag("--json", options.json, "one JSON array of the ports instead");

    auto* info = app.add_subcommand("info", "ask the scanner for its product id and flash size");
    AddCommon(info, options, true);
    info->footer("Example:\n  kelmo_flash info -p /dev/ttyACM0");

    auto* write = app.add_subcommand("write", "the whole upgrade: identify, program every block, read back, compare, finish");
    AddCommon(write, options, true);
    AddFile(write, file);
    // RunWrite turns this into a pause of 0 ms between the steps of the ramp, in place of 500 ms.
    write->add_flag("--no-wait", noWait, "skip the 12.5 s success ramp the dialog shows");
    // When absent, file.sha256 stays empty and RunWrite hashes the file itself for the desk's
    // record. When given, the record of the start carries this digest as typed, and the image is
    // held to it before the upgrade begins.
    write->add_option("--sha256", file.sha256,
                      "the release's SHA-256: if the file's bytes, as loaded for the upgrade, are not these, nothing is\n"
                      "written (exit 2, outcome file_changed)")
        ->check([](const std::string& v) {
            // A validator answers with an empty string to accept and with the error text to
            // refuse. Both tests must hold: 63 digits fail on the length, and 64 characters with
            // an "A" among them fail on the character set, since upper case is not in it.
            return v.size() == 64 && v.find_first_not_of("0123456789abcdef") == std::string::npos ? std::string()
                                                                                                 : std::string("--sha256 takes 64 lower-case hex digits");
        });
    // Also switches off the DeskRecord in RunWrite, so an upgrade started with this flag leaves no
    // entry in the desk's journal.
    write->add_flag("--events", options.events,
                    "for a station: progress as JSON lines on stdout; a line \"stop\" on stdin, or its end, stops at the next block");
    write->footer("Prints the message window's final text (\"program successful!\" on success).\n"
                  "Example:\n  kelmo_flash write -p /dev/ttyACM0 update.krn");

    auto* verify = app.add_subcommand("verify", "identify, read every block back and compare; writes nothing");
    AddCommon(verify, options, true);
    // Binds the same FileOptions as write. There is no --sha256 here, so file.sha256 stays empty
    // for verify.
    AddFile(verify, file);
    verify->footer("Example:\n  kelmo_flash verify -p /dev/ttyACM0 update.krn");

    auto* read = app.add_subcommand("read", "read blocks of the scanner's flash into a file; writes nothing to the scanner");
    AddCommon(read, options, true);
    // The upper bound of 16385 blocks of 512 bytes is 8,389,120 bytes, one block more than 8 MiB.
    // A count of 0 is refused, so RunRead is asked for at least one block.
    read->add_option("--blocks", blocks, "how many 512-byte blocks")->required()->check(CLI::Range(1, 16385));
    // Blocks are numbered from 0, and 65535 is the largest number that fits in 16 bits.
    read->add_option("--start", start, "first block (default 0)")->check(CLI::Range(0, 65535));
    read->add_option("OUT", out, "file to write")->required();
    read->footer("Example:\n  kelmo_flash read -p /dev/ttyACM0 --blocks 4096 flash.bin");

    bool withSerial = false;
    auto* udev = app.add_subcommand("udev-rule", "print a udev rule that lets the user logged in at the desk use the scanner at PORT");
    // Fills the shared options.port directly, without AddCommon, because the command prints a rule
    // and has no use for a trace or a progress line.
    udev->add_option("-p,--port", options.port, "the scanner's port, as for the other commands")->required();
    udev->add_flag("--serial", withSerial, "this one scanner only, by its USB serial number, not every scanner of its kind");
    udev->footer("The rule names the scanner by its USB vendor and product ids, gives it to the user logged in\n"
                 "at the desk (TAG+=\"uaccess\": no group to join, nothing world-writable) and keeps\n"
                 "ModemManager from probing it during an upgrade.\n"
                 "Example:\n  kelmo_flash udev-rule -p /dev/ttyACM0 | sudo tee /etc/udev/rules.d/70-kelmo-scanner.rules\n"
                 "  sudo udevadm control --reload && sudo udevadm trigger");

    // The station has a structure of its own instead of CommonOptions and FileOptions, as it takes
    // several ports and may get its file from a job. Its --json, --no-wait and -k therefore set
    // other variables than the flags of the same names on write.
    StationOptions station;
    auto* stationCmd = app.add_subcommand("station", "upgrade many scanners at once, one process each, with a row per socket and a record of each attempt");
    stationCmd->add_option("--job", station.job,
                           "the engineer's release (JSON): file and its SHA-256, kind, scanners (match or ports), station,\n"
                           "slots (USB location or port -> label on the bench), retries, operator; see README");
    stationCmd->add_option("--operator", station.operatorName, "who runs the station, for every record");
    // A repeatable option would otherwise go on taking the words that follow it. With `-p
    // /dev/ttyACM0 -p /dev/ttyACM1 update.krn`, the limit of one value per -p leaves two ports and
    // the file; without it update.krn would become a third port.
    stationCmd->add_option("-p,--port", station.ports, "a scanner's port, as for write; repeat for each scanner")
        ->allow_extra_args(false);  // FILE, not another port
    stationCmd->add_option("--match", station.match, "every USB port with this identity: usb:VID:PID[:SERIAL] (see `kelmo_flash ports`)");
    stationCmd->add_flag("--watch", station.watch,
                         "stay up: upgrade each matching scanner once as it is plugged in, again only after it was unplugged;\n"
                         "Ctrl-C stops the running upgrades at their next block (twice: at once)");
    stationCmd->add_option("--log", station.log,
                           "append one JSON line per attempt as it ends: start time, station, release, operator, label,\n"
                           "slot, port, USB serial, product, file, the SHA-256 of the bytes written, the job's SHA-256,\n"
                           "attempt, outcome, exit status, seconds, resends, reason (a file or a FIFO)");
    stationCmd->add_option("--csv", station.csv, "the same records as CSV (RFC 4180), a header first");
    stationCmd->add_flag("--no-wait", station.noWait, "skip the 12.5 s success ramp in each scanner's upgrade");
    stationCmd->add_flag("--json", station.json,
                         "stdout: one JSON object per attempt as it ends, then a summary with the counters (the screen goes to stderr)");
    // The 60 in the help is only text: the default is what stallSeconds holds before the parse,
    // and the two must be kept equal. The range runs from one second to an hour, so 0 cannot be
    // given to switch the limit off.
    stationCmd->add_option("--stall", station.stallSeconds, "stop and fail an upgrade that reports nothing for this many seconds (default 60)")
        ->check(CLI::Range(1, 3600));
    stationCmd->add_flag("--learn-slots", station.learnSlots,
                         "print each scanner's USB location as it is plugged in, then (Ctrl-C) a job's slots object\n"
                         "labelled A1, A2, ... in that order");
    stationCmd->add_option("--public-url", station.publicUrl,
                           "the console's address as the plant's page links to it (http://station7.plant:8080/); without it\n"
                           "the page links only to a console served on an address of its own, never to a loopback one");
    stationCmd->add_option("--serve", station.serve,
                           "serve the line's console at http://[ADDR:]PORT/ (address 127.0.0.1 unless named; port 0\n"
                           "picks a free one); the URL is printed at start. Any address but the loopback needs a token:\n"
                           "one is made and printed in the URL, or taken from --token-file")
        ->type_name("[ADDR:]PORT");
    // Takes the path of a file and not the token itself, which keeps the secret out of the process
    // list. The engineer's token and the broker's password are given in the same way.
    stationCmd->add_option("--token-file", station.tokenFile,
                           "the console's token (first line, 16 characters at least); asked of every request");
    stationCmd->add_option("--journal", station.journal,
                           "the station's journal (SQLite), where every attempt is kept before it is shown ended\n"
                           "(default: the station's name in $XDG_STATE_HOME/kelmo_isp, %LOCALAPPDATA%\\kelmo_isp)");
    // In the console's guard an empty engineer's token means that nobody may change the job, so
    // leaving this option out keeps that control closed.
    stationCmd->add_option("--engineer-token-file", station.engineerTokenFile,
                           "the engineer's token (first line, 16 characters at least): with it the console may also\n"
                           "change the release (POST /api/job, a signed job); the operator's token only stops and retries");
    stationCmd->add_option("--releases", station.releases,
                           "where the images of jobs posted to the console are (default: the first job's folder)");
    stationCmd->add_option("--trust", station.trust,
                           "minisign public keys (one a line): only a job signed by one of them runs, its signature in\n"
                           "JOB.json.minisig (default: /etc/kelmo_isp/trusted.pub, %ProgramData%\\kelmo_isp\\trusted.pub, when present)");
    stationCmd->add_option("--mqtt", station.mqtt,
                           "send every record, the state and the station's presence to the plant's MQTT broker:\n"
                           "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (records wait in the journal while it is away)");
    stationCmd->add_option("--topic", station.topic, "the station's topic root on the broker, such as acme/plant1/line3/station2\n"
                                                     "(or \"topic\" in the job); records go to ROOT/record, ROOT/state, ROOT/status");
    stationCmd->add_option("--mqtt-auth", station.mqttAuth, "the broker's user name (first line) and password (second line)");
    stationCmd->add_option("--mqtt-ca", station.mqttCa, "mqtts: the CA certificate (PEM) that signed the broker's");
    // Not required, unlike the FILE of AddFile, because a job names its own file. The parser thus
    // accepts a command line with neither or with both, and what to do then is decided after the
    // parse.
    stationCmd->add_option("FILE", station.file, "data file: scanner software (*.krn) or trouble-code database (*.DTC); not with --job");
    // The same exact check as in AddFile, repeated because AddFile would make FILE required and
    // would store into a FileOptions.
    stationCmd->add_option("-k,--kind", station.kind, "what the file holds: sof or dtc (default: from the extension)")
        ->check(CLI::IsMember({"sof", "dtc"}));
    stationCmd->footer("Each scanner is named by its socket's label (from the job), the USB slot it is plugged into (as the\n"
                       "kernel names it: 1-1.3), its USB serial number and its port. On a terminal one row per socket is\n"
                       "redrawn in place with the counters below; type s LABEL and Return to stop a socket, r LABEL to\n"
                       "start it again, R to start every failed one again (from a pipe: one such command per line).\n"
                       "Otherwise one line per event. At the end: \"N succeeded, M failed\" and each failed socket with\n"
                       "its reason. Exit status: 0 when every scanner succeeded, 10 when one or more failed (or a record\n"
                       "could not be written), 130 when interrupted (Ctrl-C, SIGTERM, SIGHUP); 1 bad job, 2 its file.\n"
                       "With --serve, the same in a browser: a tile per socket with Stop and Retry, the counters, Retry\n"
                       "failed and Stop all; the station then serves until it is interrupted.\n"
                       "Examples:\n"
                       "  kelmo_flash station -p /dev/ttyACM0 -p /dev/ttyACM1 --no-wait --log upgrades.jsonl update.krn\n"
                       "  kelmo_flash station --match usb:1a86:7523 --watch --no-wait --log upgrades.jsonl update.krn\n"
                       "  kelmo_flash station --job k7-2.31.json --operator Ana --watch --log shift.jsonl --csv shift.csv\n"
                       "  kelmo_flash station --job k7-2.31.json --watch --serve 8080 --log shift.jsonl\n"
                       "  kelmo_flash station --job k7-2.31.json --serve 0.0.0.0:8080 --token-file console.token\n"
                       "  kelmo_flash station --learn-slots --match usb:1a86:7523");

    UpdateOptions updateOptions;
    IndexOptions indexOptions;
    // Registers the release commands on the same app and returns their handles, which the dispatch
    // below tests. It has to run before the parse, and both option structures must live until
    // their command has returned.
    const UpdateCommands updateCommands = AddUpdateCommands(app, updateOptions, indexOptions);

    RecordsOptions records;
    auto* recordsCmd = AddRecordsCommand(app, records);
#ifndef _WIN32
    // Not built on Windows. The dispatch of collectCmd stands under the same condition, and the
    // two must change together, or the name is used where it is not declared.
    CollectOptions collect;
    auto* collectCmd = AddCollectCommand(app, collect);
#endif

    // Help and version requests arrive as exceptions derived from CLI::ParseError, so their
    // handlers must come first. If the general one stood above them, --help would end with
    // kExitUsage instead of 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for its printing of the message. The library's own status, such as 105 for a
        // failed check, is dropped so that every bad command line ends with the documented usage
        // status.
        app.exit(e);
        return kExitUsage;
    }

    // Read after the parse, so a request for help or a usage error ends the program without
    // touching the config file; those texts also appear as written above, before a language is
    // chosen.
    UpdateSettings configured;
    std::string configError;
    LoadConfig(configured, configError);  // the commands that take more from it say what is wrong
    // Must come before the dispatch: the Run functions translate as they print, as RunWrite does
    // with lang::Tr.
    lang::Use(lang::Choose(language, configured.lang));

    // A subcommand converts to true when it was named on the command line. The tests below use
    // this to find the one to run, and each returns at once.
    if (*ports)
        return RunPorts(options);
    if (*info)
        return RunInfo(options);
    if (*udev)
        return RunUdevRule(options, withSerial);
    // The last two parameters of RunWrite are left to their defaults, as a plain write has no
    // extra fields to add to its record.
    if (*write)
        return RunWrite(options, file, noWait);
    if (*updateCommands.releases)
        return RunReleases(updateOptions);
    if (*updateCommands.update)
        return RunUpdate(updateOptions);
    if (*updateCommands.indexAdd)
        return RunIndexAdd(indexOptions);
    if (*stationCmd)
        return RunStation(station);
    if (*recordsCmd)
        return RunRecords(records);
#ifndef _WIN32
    // Compiled under the same condition as the declaration of collectCmd.
    if (*collectCmd)
        return RunCollect(collect);
#endif
    if (*verify)
        return RunVerify(options, file);
    // Reached when no other test matched, which leaves read. A new command needs its own test
    // above this line, or it would end up here with blocks still 0 and no output name.
    return RunRead(options, blocks, start, out);
}
