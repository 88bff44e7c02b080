// info, verify and read: they select and read blocks but never write one or send the finish.
#include "cli/Commands.h"
#include "link/Adapters.h"
#include "res/Language.h"
#include "link/DeviceText.h"
#include "engine/ProductRules.h"
#include "engine/ReplyRules.h"
#include "image/ImageBuffers.h"
#include "cli/PortAccess.h"
#include "link/PortNames.h"
#include "link/UdevRule.h"
#include "protocol/BuildCommand.h"

#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

constexpr long kLastBlockNumber = 65535;

// Identification as the upgrade does it, with its outcome for a script; 1 when ready.
int Identify(Session& session, Outcome& outcome)
{
    CUpgradeDlg& dlg = session.Dlg();
    // Only a negative answer leads on to the product check; 0 and above is already a verdict.
    int r = dlg.IdentifyDevice();
    if (r < 0)
        r = dlg.CheckProduct();
    // On 1 the caller's outcome is left untouched, so the caller must have set it beforehand.
    switch (r) {
    case 1: return 1;
    case 2: outcome = {"mismatch", kExitMismatch}; break;
    case 0: outcome = {"too_large", kExitTooLarge}; break;
    default: outcome = {"no_device", kExitNoDevice}; break;
    }
    // A stop request may have cut the identification short, which makes "no_device" a stop; a
    // mismatch or a file too large stands.
    outcome = AfterStopRequest(outcome, Interrupted());
    return r;
}

// Maps the result of VerifyBlocks: 1 is a match, 0 a difference, and anything else means the pass
// did not run to its end, by a stop or by a failure. RunRead uses it for that last case alone.
Outcome VerifyOutcome(int verified)
{
    switch (verified) {
    case 1: return kSuccess;
    case 0: return {"verify_failed", kExitDiffers};
    default: return AfterStopRequest({"aborted", kExitIncomplete}, Interrupted());
    }
}

}  // namespace

int RunPorts(const CommonOptions& options)
{
    const auto ports = EnumeratePorts();
    // After the ports, so that the n-th line is still port n: adapters that have none, and why.
    const auto adapters = FindPortlessAdapters();
    if (options.json) {
        // An array, not the one object other commands end with: a script wants the list.
        std::string array;
        // Ports that are not present are left out here and in the plain list. As present ports
        // come first in the enumeration, the lines printed still carry the numbers ResolvePort
        // counts by.
        for (const PortInfo& port : ports) {
            if (!port.present)
                continue;
            JsonObject item;
            item.Add("port", PortShownName(port.device)).Add("description", port.description).Add("usb_id", port.UsbId())
                .Add("serial", port.serial).Add("location", port.location);
            // Like driver and problem_code below, this key appears only when there is something to
            // say, so a script has to test for it.
            if (!port.kernelName.empty())
                item.Add("kernel_name", port.kernelName);
            if (!array.empty())
                array += ',';
            array += item.Str();
        }
        for (const PortlessAdapter& a : adapters) {
            JsonObject item;
            // A JSON null marks an adapter without a port. It goes through AddObject because Add
            // would take nullptr for a C string.
            item.AddObject("port", nullptr)
                .Add("description", a.description)
                .Add("usb_id", a.UsbId())
                .Add("serial", a.serial)
                .Add("location", a.location)
                .Add("bridge", a.bridge)
                .Add("problem", a.problem)
                .Add("reason", a.reason)
                .Add("advice", a.advice);
            if (!a.driver.empty())
                item.Add("driver", a.driver);
            if (a.code != 0)
                item.Add("problem_code", std::int64_t{a.code});
            if (!array.empty())
                array += ',';
            array += item.Str();
        }
        std::cout << "[" << array << "]\n";
        return kExitDone;
    }
    for (const PortInfo& port : ports) {
        if (!port.present)
            continue;
        std::cout << PortShownName(port.device) << "\t" << ShownText(port.description);
        if (port.IsUsb())
            std::cout << "\t" << port.UsbId() << "\t" << ShownText(port.serial) << "\t" << port.location;
        std::cout << "\n";
    }
    // The dash fills the port column, so the fields after it are not taken for a port name.
    for (const PortlessAdapter& a : adapters)
        std::cout << "-\t" << a.Line() << "\n";  // in the user's language
    return kExitDone;
}

// Only the rule itself goes to stdout, since the output is meant to be piped into a rules file;
// every complaint goes to stderr with the port exit code.
int RunUdevRule(const CommonOptions& options, bool withSerial)
{
    std::string device, error;
    if (!ResolvePort(options.port, device, error)) {
        std::cerr << "kelmo_flash: " << lang::Tr(error) << "\n";
        return kExitPort;
    }
    // The rule is made from the enumeration's entry, not from the path alone, so a device that
    // resolves but is not listed ends in the message below.
    for (const PortInfo& port : EnumeratePorts()) {
        if (!SameDevice(port.device, device))
            continue;
        std::string rule;
        if (!MakeUdevRule(port, withSerial, rule, error)) {
            std::cerr << "kelmo_flash: " << lang::Tr(error) << "\n";
            return kExitPort;
        }
        std::cout << rule;
        return kExitDone;
    }
    std::cerr << "kelmo_flash: " << device << " is not a serial port present now: `kelmo_flash ports` lists them\n";
    return kExitPort;
}

int RunInfo(const CommonOptions& options)
{
    Session session("info", options);
    if (!session.OpenPort())
        return session.End(kPortError);
    CUpgradeDlg& dlg = session.Dlg();
    // info, verify and read keep the same order: open the port, reset the signals, and only then
    // talk to the scanner.
    Session::ResetSignals();

    ProductAnswer answer;
    const bool found = AskProduct(dlg, answer);
    dlg.CloseLink();
    // No answer after a stop request counts as stopped, not as a missing scanner.
    if (!found)
        return session.Fail(Interrupted() ? kStopped : Outcome{"no_device", kExitNoDevice}, "no scanner answered on " + options.port);
    std::cout << "product: " << answer.product << "\n";
    // An exponent of 21 prints as 2097152 bytes (2^21). From 63 on only the power is shown,
    // because the shift would soon leave the 64 bits of the number.
    if (answer.by == "check")
        std::cout << "flash: unknown (the scanner answers only the product check; files up to 2 MiB)\n";
    else if (answer.exponent < 63)
        std::cout << "flash: " << (std::uint64_t{1} << answer.exponent) << " bytes (2^" << answer.exponent << ")\n";
    else
        std::cout << "flash: 2^" << answer.exponent << " bytes\n";
    std::cout << "identified by: " << answer.by << "\n";
    session.Json().Add("product", answer.product);
    // The exponent goes into the record only when the scanner's answer to the query supplied it; a
    // script finds no key otherwise.
    if (answer.by == "query")
        session.Json().Add("flash_exponent", std::int64_t{answer.exponent});
    session.Json().Add("identified_by", answer.by);
    return session.End(kSuccess);
}

int RunVerify(const CommonOptions& options, const FileOptions& fileOptions)
{
    Session session("verify", options);
    CUpgradeDlg& dlg = session.Dlg();
    // The file is settled before the port is opened, so a bad file ends the command without
    // disturbing the scanner. ChooseFile's exit status is returned as it is.
    if (const int status = session.ChooseFile(fileOptions.file, fileOptions.kind); status != kExitDone)
        return status;
    if (!session.OpenPort())
        return session.End(kPortError);
    Session::ResetSignals();

    Outcome outcome = kSuccess;
    if (Identify(session, outcome) != 1) {
        dlg.CloseLink();
        return session.Fail(outcome, FailureReason(outcome, -1, options.port));
    }
    // The pass gives 1, 0 or another value, and the link is closed before any of them is reported.
    // The number is kept beside the outcome because the difference report and the final line
    // depend on it.
    const int verified = dlg.VerifyBlocks();
    dlg.CloseLink();
    outcome = VerifyOutcome(verified);
    // Ends the redrawn line, so that the messages below start on a line of their own. There may be
    // no progress line at all.
    if (session.Progress())
        session.Progress()->Finish();
    if (const std::string reason = FailureReason(outcome, dlg.m_nRefusedBlock, options.port); !reason.empty())
        std::cerr << "kelmo_flash: " << lang::Tr(reason) << "\n";
    if (verified == 0)
        ReportDifference(session, g_nBlockCount, dlg.m_nBlockSize);
    std::cout << lang::Tr(verified == 1 ? "flash matches the file" : verified == 0 ? "flash differs from the file" : "verification did not complete")
              << "\n";
    return session.End(outcome);
}

// Reads through the verify pass: the block range is set on the dialog and the globals,
// VerifyBlocks fetches the blocks, and the read-back buffer is saved to the file. The scanner is
// not identified first, and the block size is fixed at 512 bytes.
int RunRead(const CommonOptions& options, long blocks, long start, const std::string& out)
{
    Session session("read", options);
    CUpgradeDlg& dlg = session.Dlg();
    // Block numbers are 16 bits on the wire: past 65535 they would wrap to block 0.
    if (start + blocks - 1 > kLastBlockNumber)
        return session.Fail(kUsage, "blocks " + std::to_string(start) + " to " + std::to_string(start + blocks - 1) +
                                        " run past the last block, " + std::to_string(kLastBlockNumber));
    if (!session.OpenPort())
        return session.End(kPortError);
    Session::ResetSignals();
    // The read-back pass of the upgrade over the blocks asked for, with no image to match.
    ClearImageBuffers(static_cast<std::size_t>(blocks) * 512);
    dlg.m_nBlockSize = 512;
    dlg.m_nStartBlock = static_cast<int>(start);
    // VerifyBlocks takes no arguments, so the range has to be in place before the call. From block
    // 0 the longest read is 65536 blocks, 33554432 bytes, which fits the 32-bit size.
    g_nBlockCount = static_cast<std::int32_t>(blocks);
    g_nFileSize = static_cast<std::int32_t>(blocks * 512);
    const int verified = dlg.VerifyBlocks();
    dlg.CloseLink();
    // Only 2, an unfinished pass, is a failure here. A difference (0) is as good as a match (1),
    // because the blocks were compared with a cleared buffer.
    if (verified == 2) {
        const Outcome outcome = VerifyOutcome(verified);
        std::string why = "the scanner stopped answering";
        // A stop request explains the failure before a refused block does, and silence is what
        // remains when neither applies.
        if (outcome.exit == kExitInterrupted)
            why = "stopped";
        else if (dlg.m_nRefusedBlock >= 0)
            why = "the scanner gave no usable copy of block " + std::to_string(dlg.m_nRefusedBlock);
        why += "; nothing was written to ";
        why += out;
        return session.Fail(outcome, why);
    }

    // Written beside the target and renamed when complete, so a failed write does not leave half a
    // dump under the name asked for. The inner block closes the file before the rename.
    const std::string temp = out + ".part";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(g_byReadBack), static_cast<std::streamsize>(blocks * 512));
        if (!file)
            return session.Fail(kFileError, "cannot write " + out);
    }
    if (std::rename(temp.c_str(), out.c_str()) != 0)
        return session.Fail(kFileError, "cannot write " + out);
    session.Json().Add("file", out).Add("bytes", std::int64_t{blocks * 512}).Add("blocks", std::int64_t{blocks});
    std::cout << "read " << blocks << " blocks from block " << start << " into " << out << "\n";
    return session.End(kSuccess);
}
