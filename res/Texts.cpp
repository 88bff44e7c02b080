/*
 * Keeps the English wording of what the program shows and gathers it into one list for
 * translation. The wording is constant data: single texts, the pieces of the help, a row per data
 * kind, and a table of texts that other code words itself. Catalogued() joins these with the
 * dialogs' control texts on its first call and hands out the same list from then on. A catalog
 * finds a translation by its English text, so the bytes here, spaces and line breaks included, are
 * keys as well as wording. Format() works apart from the list and puts one value into a text's %1.
 */
#include "res/Texts.h"

#include "res/DialogTemplates.h"

#include <vector>

namespace texts {

// This caption and kDialogTitle are product names: Catalogued() leaves both out, so the catalogs
// are not asked to translate them.
const std::string_view kUpgradeCaption = "KARNO_Upgrade";
const std::string_view kDialogTitle = "KARNO_Update  v1.3";
const std::string_view kAboutTitle = "About KARNO Update";
const std::string_view kAboutVersion = "KARNO Update Version 1.3";
const std::string_view kAboutMenuItem = "&About KARNO_Update...";

const std::string_view kOpenPortFailed = "Faied to open port!";
// The spaces at both ends belong to the text; trimming them would also part it from its catalog
// entry.
const std::string_view kPleaseOpenFile = "  Please open file!  ";
const std::string_view kQueryMismatch =
    "Product and file is not equipped with, please choose the correct product file!";
const std::string_view kCheckMismatch = "Product and file do not match, please choose the correct product file!";
const std::string_view kQueryTooLarge =
    "   File size is over scanner Flash availability space!  \r\n \r\n"
    "                     PLEASE CHECK: \r\n \r\n"
    " If your product was purchased before August 2019 or a single language version, "
    "please select the single language version file. \r\n";
// Differs from kQueryTooLarge only in the indent before PLEASE CHECK. The two are separate keys,
// so a change of wording has to be made in both, and in both catalog entries.
const std::string_view kCheckTooLarge =
    "   File size is over scanner Flash availability space!  \r\n \r\n"
    "                         PLEASE CHECK: \r\n \r\n"
    " If your product was purchased before August 2019 or a single language version, "
    "please select the single language version file. \r\n";

const std::string_view kConnecting = "We are connecting, please waiting...\r\n\r\n";
// Repeats kConnecting whole before its own lines, so it reads as the full text so far and not as
// an addition to it. A change to kConnecting belongs here too.
const std::string_view kReady = "We are connecting, please waiting...\r\n\r\nConnect ok!\r\n\r\nNow updating ...\r\n\r\n";
const std::string_view kMismatch = "                ERROR!          \r\n \r\n  Product and file do not match!";
const std::string_view kTooLarge =
    "                ERROR!          \r\n \r\n File size is over scanner Flash availability space!";
const std::string_view kNoDevice =
    "Can't find device or file selected is error!\r\n\r\n    NOTICE:\r\n\r\n"
    "Check port is used and connect the device or Choose the correct product file.";
// The help quotes this text and kFailed word for word; change them together, or the help describes
// a message nobody sees.
const std::string_view kSuccess = "program successful!";
const std::string_view kFailed = "program error,please reprogram!";
const std::string_view kAborted = "program quit unconventionality!";

// The texts of the steps end their own line, and the bare "\r\n" after each adds the blank line
// between them. The last text has no line break, so there the final piece ends the line. The size
// is fixed at 14: with one piece fewer this still compiles, but leaves an empty piece at the end
// that Catalogued() would list.
const std::array<std::string_view, 14> kHelpPieces = {
    "WARNNING:This soft is only for Quellon Tech Scanner upgrade tool! \r\n",
    "\r\n",
    "\t\t  HOW TO USE  \r\n",
    "\r\n",
    "Step1:Connect the electric cable with USB. Then select COM port.\r\n",
    "\r\n",
    "Step2:Step2:Select the data you want to upgrade.\r\n",
    "\r\n",
    "Step3:Open the file what you need.\r\n",
    "\r\n",
    "Step4: After press the update button.\r\n",
    "\r\n",
    "When the message window shows 'program successful!', It shows you are successful to upgrade the Quellon "
    "Tech scanner. If it shows 'program error,please reprogram!', So you need to Upgrade again.",
    "\r\n",
};

// The order carries meaning: *.krn stands first and is data kind 1, *.DTC second and is 2. Within
// a row the extension appears in the title, the filter's text and its pattern, so a new one has to
// be changed in all three.
const std::array<DataKindText, 2> kDataKinds = {{
    {"Upgrading Sof", "open *.krn", "Text Files(*.krn)", "*.krn"},
    {"Upgrading DTC ", "open *.DTC", "Text Files(*.DTC)", "*.DTC"},
}};

const std::string_view kFileNotFound = "%1 was not found.";
const std::string_view kFileAccessDenied = "Access to %1 was denied.";
const std::string_view kFileSharingViolation = "A sharing violation occurred while accessing %1.";
const std::string_view kFileGenericError = "An unexpected error occurred while accessing %1.";
const std::string_view kPortWentAway =
    "The scanner's port %1 went away.\r\n\r\nPlug the scanner in again and choose its port.";
// Has no %1, unlike its neighbours: it is complete as it stands.
const std::string_view kLinkLostWhileWriting =
    "The scanner stopped answering while it was being written.\r\n\r\nIts software is incomplete: connect it again "
    "and upgrade it again.";
// Format() takes its value as a string, so the block number has to be turned into digits first.
const std::string_view kBlockRefusedWhileWriting =
    "The scanner refused block %1 every time it was sent.\r\n\r\nIts software is incomplete: check that the file "
    "is meant for this scanner and upgrade it again.";
const std::string_view kFileEmpty = "%1 is empty: there is nothing to write.";
// The limit is written out as digits (8 MiB and 512 bytes more) and is not taken from a constant,
// so it must be changed by hand when the limit changes.
const std::string_view kFileTooLarge = "%1 is larger than 8389120 bytes, the most that can be written.";

// This and the next two texts end their own line, so whatever follows them starts on a new one;
// kNoThread does not.
const std::string_view kAskingProduct = "Asking the scanner which product it is...\r\n";
const std::string_view kLookupStopped = "Stopped.\r\n";
const std::string_view kNoScannerOnPort =
    "No scanner answered on this port: check that it is plugged in and switched on, then try again.\r\n";
const std::string_view kNoThread = "The upgrade could not be started: the system has no thread to spare.";
const std::string_view kProgressName = "Upgrade progress";

namespace {

// What the desk's releases, the port list and kelmo_flash say to people, as their code words it.
const CataloguedText kOtherTexts[] = {
    // The desk's releases in the message window.
    {"Scanner product %1."},
    {"The release index cannot be used:"},
    {"This release cannot be used:"},
    {"Nothing was written to the scanner."},
    {"Choose its file with Open file, or ask the maker which release it takes."},
    {"Newest release on %1: %2 (%3, %4)"},
    {"Newest release on %1: %2 (%3, %4), from the index as verified last time (offline)"},
    {"software", true},
    {"trouble-code database", true},
    {"Release %1 is verified: press Upgrade to write it."},
    {"This scanner's last upgrade here did not end (%1, %2): its flash may hold only part of it."},
    {"This scanner's last upgrade here did not end (%1): its flash may hold only part of it."},
    {"the program ended while it wrote", true},
    {"the link was lost", true},
    {"the scanner refused a block", true},
    {"it was stopped", true},
    {"the read-back differed", true},
    {"the read-back did not complete", true},
    {"The release it was cut in is not on this PC any more: press the newest-release button, or open its file."},
    {"Press Upgrade to finish it with the same release (%1), from this PC."},
    {"Press Upgrade to finish it with the same file, from this PC."},
    // USB serial adapters without a port.
    {"%1 (%2): no port"},
    {"no driver has it: its driver %1 is not loaded"},
    {"its driver %1 is loaded but did not take it"},
    {"brltty has taken it"},
    {"a program has taken it through usbfs"},
    {"the driver %1 has taken it, not %2"},
    {"no driver is installed for it (code %1)"},
    {"it is disabled (code %1)"},
    {"its driver could not start it (code %1)"},
    {"Windows cannot load its driver (code %1)"},
    {"Windows reports a problem with it (code %1)"},
    {"load it with `sudo modprobe %1`, then plug the adapter in again"},
    {"plug the adapter in again; if it stays so, %1 does not know the id %2"},
    {"remove the brltty package (it is for braille displays: `sudo apt remove brltty`), or stop it, then plug the adapter "
     "in again"},
    {"close the program that holds it, then plug the adapter in again"},
    {"unbind it from %1 (or remove what binds it there), then plug the adapter in again"},
    {"install the %1 driver, then plug the adapter in again"},
    {"enable it in Device Manager (right-click it, Enable device)"},
    {"plug it into another USB port; if it stays so, install the %1 driver again"},
    {"install the %1 driver again, a signed one from its maker"},
    {"open Device Manager, where it is marked, to see what Windows says"},
    // kelmo_flash.
    {"no scanner answered on %1: is it plugged in, switched on and in upgrade mode?"},
    {"no scanner answered on %1"},
    {"the scanner gave no usable copy of block %1 however often it was asked; the flash was not verified: upgrade it "
     "again"},
    {"the scanner stopped answering while its flash was being read back; the flash was not verified: upgrade it again"},
    {"stopped before the work was done"},
    {"cannot tell what %1 holds: give -k sof (software) or -k dtc (trouble codes)"},
    {"%1 is empty: there is nothing to write"},
    {"%1 was not found"},
    {"access to %1 was denied"},
    {"%1 is locked by another program"},
    {"%1 is not a regular file"},
    {"%1 has %2 bytes; at most %3 can be written"},
    {"%1 cannot be read"},
    {"%1 does not exist: is the scanner plugged in? `kelmo_flash ports` lists the ports present"},
    {"%1 is in use by another program; close it and try again"},
    {"%1 is not a serial port"},
    {"Write release %1 to the scanner on %2?"},
    {"Finish it now with the same release (%1), from %2?"},
    {"Not asked, as no one is at a terminal: run again with --yes"},
    {"the release it was cut in is not in the cache: taking it from the index"},
    {"the scanner on %1 could not be identified"},
    {"flash matches the file"},
    {"flash differs from the file"},
    {"verification did not complete"},
};

}  // namespace

// A text reaches the list only if it is named in the loop below, belongs to the help, the data
// kinds or the two dialogs, or stands in kOtherTexts. A new constant must therefore be added by
// hand.
std::span<const CataloguedText> Catalogued()
{
    // Built once, on the first call, which the language makes safe from several threads at once.
    // The list is never changed afterwards and lives until the program ends, so the span returned
    // stays valid.
    static const std::vector<CataloguedText> all = [] {
        std::vector<CataloguedText> list;
        // kAboutVersion enters here, which is why the dialogs' loop below skips a control with the
        // same text. Nothing else looks for duplicates. Entries made from a bare text keep phrase
        // at false.
        for (std::string_view t : {kAboutTitle, kAboutVersion, kAboutMenuItem, kOpenPortFailed, kPleaseOpenFile, kQueryMismatch,
                                   kCheckMismatch, kQueryTooLarge, kCheckTooLarge, kConnecting, kReady, kMismatch, kTooLarge,
                                   kNoDevice, kSuccess, kFailed, kAborted, kFileNotFound, kFileAccessDenied,
                                   kFileSharingViolation, kFileGenericError, kPortWentAway, kLinkLostWhileWriting,
                                   kBlockRefusedWhileWriting, kFileEmpty, kFileTooLarge, kAskingProduct, kLookupStopped,
                                   kNoScannerOnPort, kNoThread, kProgressName})
            list.push_back({t});
        // Pieces that are only a line break have nothing to translate. The others go in with their
        // tabs and line ends.
        for (std::string_view piece : kHelpPieces)
            if (piece != "\r\n")
                list.push_back({piece});
        // Three of the four fields are read by people. filterPattern, such as "*.krn", is matched
        // against file names and must not be translated.
        for (const DataKindText& kind : kDataKinds)
            for (std::string_view t : {kind.listItem, kind.dialogTitle, kind.filterText})
                list.push_back({t});
        // The windows' own texts; the dialog's caption is the product's name and stays as it is.
        for (const DialogTemplate* tmpl : {&kUpgradeDialogTemplate, &kAboutDialogTemplate})
            for (const ControlTemplate& c : tmpl->controls)
                if (!c.text.empty() && c.text != kAboutVersion)
                    list.push_back({c.text});
        // Copied as whole entries, since some carry phrase = true: "software" is put into another
        // text's hole and needs a translation of its own.
        list.insert(list.end(), std::begin(kOtherTexts), std::end(kOtherTexts));
        return list;
    }();
    return all;
}

// Only the first %1 is filled, and %2 and higher stay as they are. Format(kFileEmpty, "a.krn")
// finds %1 at 0 and gives "a.krn is empty: there is nothing to write."
std::string Format(std::string_view pattern, const std::string& value)
{
    std::string text(pattern);
    // A pattern without %1 comes back unchanged. The value is put in once and not searched again,
    // so a file name that itself holds "%1" is shown as it is.
    if (const auto at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

}  // namespace texts
