/*
 * Defines the texts shown to the operator as constants, and Format, which puts a file name, port
 * or block number into those with a %1. The constants are views of string literals, so they own
 * nothing and stay valid for the whole run. Pieces of a literal on successive lines are joined by
 * the compiler with nothing between them, so each space and line break has to be written out.
 */
#include "res/Texts.h"

namespace texts {

// A const at namespace scope is private to its source file by default; the extern declarations in
// the header give these external linkage, so a new text needs its line there too.
const std::string_view kUpgradeCaption = "KARNO_Upgrade";
const std::string_view kDialogTitle = "KARNO_Update  v1.3";
const std::string_view kAboutTitle = "About KARNO Update";
const std::string_view kAboutVersion = "KARNO Update Version 1.3";
// In a Windows menu the & underlines the letter after it and makes it the access key, here A.
const std::string_view kAboutMenuItem = "&About KARNO_Update...";

const std::string_view kOpenPortFailed = "Faied to open port!";
const std::string_view kPleaseOpenFile = "  Please open file!  ";
const std::string_view kQueryMismatch =
    "Product and file is not equipped with, please choose the correct product file!";
const std::string_view kCheckMismatch = "Product and file do not match, please choose the correct product file!";
const std::string_view kQueryTooLarge =
    "   File size is over scanner Flash availability space!  \r\n \r\n"
    "                     PLEASE CHECK: \r\n \r\n"
    " If your product was purchased before August 2019 or a single language version, "
    "please select the single language version file. \r\n";
// Differs from kQueryTooLarge only in the indent before PLEASE CHECK, so a change of wording
// belongs in both.
const std::string_view kCheckTooLarge =
    "   File size is over scanner Flash availability space!  \r\n \r\n"
    "                         PLEASE CHECK: \r\n \r\n"
    " If your product was purchased before August 2019 or a single language version, "
    "please select the single language version file. \r\n";

const std::string_view kConnecting = "We are connecting, please waiting...\r\n\r\n";
// Begins with the whole of kConnecting; the two must be changed together to keep that common
// start.
const std::string_view kReady = "We are connecting, please waiting...\r\n\r\nConnect ok!\r\n\r\nNow updating ...\r\n\r\n";
const std::string_view kMismatch = "                ERROR!          \r\n \r\n  Product and file do not match!";
const std::string_view kTooLarge =
    "                ERROR!          \r\n \r\n File size is over scanner Flash availability space!";
const std::string_view kNoDevice =
    "Can't find device or file selected is error!\r\n\r\n    NOTICE:\r\n\r\n"
    "Check port is used and connect the device or Choose the correct product file.";
// kHelpPieces quotes this text and kFailed word for word, so a change to either has to be repeated
// there.
const std::string_view kSuccess = "program successful!";
const std::string_view kFailed = "program error,please reprogram!";
const std::string_view kAborted = "program quit unconventionality!";

// The pieces carry their own line ends and read correctly when joined in order without a
// separator. The array size is fixed: a fifteenth piece would not compile, while a missing one
// would leave an empty view at the end.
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

// The order is part of the meaning: row 0 is data kind 1 and row 1 is data kind 2. Swapping the
// rows would swap the kinds.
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
const std::string_view kLinkLostWhileWriting =
    "The scanner stopped answering while it was being written.\r\n\r\nIts software is incomplete: connect it again "
    "and upgrade it again.";
// Format takes its value as a string, so the block number has to be converted to text first.
const std::string_view kBlockRefusedWhileWriting =
    "The scanner refused block %1 every time it was sent.\r\n\r\nIts software is incomplete: check that the file "
    "is meant for this scanner and upgrade it again.";
const std::string_view kFileEmpty = "%1 is empty: there is nothing to write.";
// The limit is spelled out in the text and does not follow a constant, so a new limit means new
// wording here.
const std::string_view kFileTooLarge = "%1 is larger than 8389120 bytes, the most that can be written.";

std::string Format(std::string_view pattern, const std::string& value)
{
    std::string text(pattern);
    // Only the first %1 is replaced and the inserted value is not searched again, so a file name
    // that contains %1 stays intact. A pattern without %1 comes back unchanged. kFileEmpty with
    // "a.krn" gives "a.krn is empty: there is nothing to write."
    if (const auto at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

}  // namespace texts
