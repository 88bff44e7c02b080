/*
 * Holds the upgrade and about dialogs as constant tables that the two exported templates point
 * into. Each template carries the dialog's size, caption and font and views its control array
 * through a span, so the arrays must live as long as the templates, which static storage ensures.
 */
#include "res/DialogTemplates.h"

#include "platform/WinTypes.h"
#include "res/resource.h"

namespace {

// Row order is tab order, not screen order: moving a row changes where the Tab key goes, while x
// and y alone place the control. That is why the Step5 box can stand before Step4.
const ControlTemplate kUpgradeControls[] = {
    {IDOK, ControlKind::DefPushButton, "Quit", 71, 241, 80, 16, true},
    {IDC_OPEN_FILE, ControlKind::PushButton, "Open file", 70, 134, 81, 16, true},
    {IDC_NEWEST_RELEASE, ControlKind::PushButton, "Newest release", 154, 134, 62, 16, true, true},
    {IDC_PROGRESS, ControlKind::Progress, "", 16, 274, 205, 14, false},
    {IDC_COM_PORT, ControlKind::ComboDropDown, "", 71, 21, 81, 93, true},
    {IDC_DATA_KIND, ControlKind::ComboDropDown, "", 70, 75, 81, 77, true},
    {IDC_STATIC, ControlKind::GroupBox, "Step1:Select right COM Port", 13, 7, 205, 46, false},
    {IDC_STATIC, ControlKind::GroupBox, "Step2:Select the data you want to upgrade", 13, 61, 205, 46, false},
    {IDC_STATIC, ControlKind::GroupBox, "Step3:Open file", 13, 114, 205, 46, false},
    {IDC_STATIC, ControlKind::GroupBox, "Step5:Close the soft and quit", 16, 222, 205, 46, false},
    {IDC_STATIC, ControlKind::GroupBox, "Step4:Drop the button, then upgrading", 14, 167, 205, 46, false},
    {IDC_UPGRADE, ControlKind::PushButton, "Upgrade", 71, 187, 80, 16, true},
    {IDC_STATIC, ControlKind::GroupBox, "Message Window", 242, 7, 267, 281, false},
    {IDC_MESSAGE, ControlKind::EditMultiRO, "", 249, 23, 248, 254, true},
};

const ControlTemplate kAboutControls[] = {
    {IDC_STATIC, ControlKind::Icon, "", 11, 17, 20, 20, false},
    {IDC_STATIC, ControlKind::Static, "KARNO Update Version 1.3", 40, 10, 119, 8, false},
    {IDC_STATIC, ControlKind::Static, "Upgrades over USB serial", 40, 25, 119, 8, false},
    {IDOK, ControlKind::DefPushButton, "OK", 178, 7, 50, 14, true},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed here. The Message
// Window box ends at 242 + 267 = 509 of 522 units across.
const DialogTemplate kUpgradeDialogTemplate = {
    IDD_UPGRADE_DIALOG, "KARNO_Update  v1.3", 522, 301, "MS Sans Serif", 10, kUpgradeControls,
};

const DialogTemplate kAboutDialogTemplate = {
    IDD_ABOUTBOX, "About KARNO Update", 235, 55, "MS Sans Serif", 8, kAboutControls,
};
