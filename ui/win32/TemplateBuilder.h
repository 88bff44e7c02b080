#pragma once
// Dialog templates in memory, in the layout Windows reads, from the same data the other
// window backends build their dialogs from.
#include "platform/WinTypes.h"
#include "res/DialogTemplates.h"

#include <cstdint>
#include <vector>

// DWORD-aligned bytes of a DLGTEMPLATE and its items, ready for DialogBoxIndirectParam. Each
// frame around a step gets a label with its caption before the step's first control (ids from
// kStepLabelId, the frames from kStepFrameId), which names the control for screen readers.
std::vector<std::uint8_t> BuildDialogTemplate(const DialogTemplate& tmpl, bool mainDialog);
inline constexpr int kStepLabelId = 1100;
inline constexpr int kStepFrameId = 1140;
// Puts the labels where the frames' captions go; call at WM_INITDIALOG.
void PlaceStepLabels(HWND dialog);
