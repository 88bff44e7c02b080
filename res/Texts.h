#pragma once
// Every text the operator sees, byte for byte as the scanner's users know them.
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace texts {

// Captions and titles.
extern const std::string_view kUpgradeCaption;   // message boxes owned by the dialog
extern const std::string_view kDialogTitle;
extern const std::string_view kAboutTitle;
extern const std::string_view kAboutVersion;
extern const std::string_view kAboutMenuItem;

// Message boxes.
extern const std::string_view kOpenPortFailed;
extern const std::string_view kPleaseOpenFile;
extern const std::string_view kQueryMismatch;
extern const std::string_view kCheckMismatch;
extern const std::string_view kQueryTooLarge;
extern const std::string_view kCheckTooLarge;

// Message window.
extern const std::string_view kConnecting;
extern const std::string_view kReady;
extern const std::string_view kMismatch;
extern const std::string_view kTooLarge;
extern const std::string_view kNoDevice;
extern const std::string_view kSuccess;
extern const std::string_view kFailed;
extern const std::string_view kAborted;
extern const std::array<std::string_view, 14> kHelpPieces;

// Data kinds, in list order (index + 1 is the data kind).
struct DataKindText {
    std::string_view listItem;
    std::string_view dialogTitle;
    std::string_view filterText;
    std::string_view filterPattern;
};
extern const std::array<DataKindText, 2> kDataKinds;

// The framework's reports of a file that cannot be opened; %1 is the file's name.
extern const std::string_view kFileNotFound;
extern const std::string_view kFileAccessDenied;
extern const std::string_view kFileSharingViolation;
extern const std::string_view kFileGenericError;
// The port the operator chose has disappeared (%1: its device).
extern const std::string_view kPortWentAway;
// Why an upgrade was cut off while blocks were being written, before the dialog closes (%1:
// the block number).
extern const std::string_view kLinkLostWhileWriting;
extern const std::string_view kBlockRefusedWhileWriting;
// Our own refusals of a chosen file that cannot be written (%1 is the file's name).
extern const std::string_view kFileEmpty;
extern const std::string_view kFileTooLarge;

// The desk's own texts for the message window (the newest release, a cut upgrade).
extern const std::string_view kAskingProduct;
extern const std::string_view kLookupStopped;
extern const std::string_view kNoScannerOnPort;
extern const std::string_view kNoThread;
// The progress bar's name for screen readers.
extern const std::string_view kProgressName;

// Every text above and the others people read, in English, as the catalogs translate them: a
// line may hold %1.. where the program puts a name or a number in.
struct CataloguedText {
    std::string_view text;
    bool phrase = false;  // put into other texts (in a %1 of theirs) and translated there too
};
std::span<const CataloguedText> Catalogued();

// pattern with its %1 replaced by value.
std::string Format(std::string_view pattern, const std::string& value);

}  // namespace texts
