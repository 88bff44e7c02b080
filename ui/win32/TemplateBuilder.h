#pragma once
// Dialog templates in memory, in the layout Windows reads, from the same data the other
// window backends build their dialogs from.
#include "res/DialogTemplates.h"

#include <cstdint>
#include <vector>

// DWORD-aligned bytes of a DLGTEMPLATE and its items, ready for DialogBoxIndirectParam.
std::vector<std::uint8_t> BuildDialogTemplate(const DialogTemplate& tmpl, bool mainDialog);
