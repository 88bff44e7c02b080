#pragma once
// The two dialog templates as data, in dialog units, in template (= tab) order.
#include <span>
#include <string_view>

enum class ControlKind { PushButton, DefPushButton, Progress, ComboDropDown, GroupBox, EditMultiRO, Icon, Static };

struct ControlTemplate {
    int id;  // IDC_STATIC for none
    ControlKind kind;
    std::string_view text;
    int x, y, cx, cy;
    bool tabStop;
    // Shown only when the front end has what it needs (the newest-release button: an index).
    bool hiddenAtStart = false;
};

struct DialogTemplate {
    int id;
    std::string_view caption;
    int cx, cy;
    std::string_view fontFace;
    int fontPoints;
    std::span<const ControlTemplate> controls;
};

extern const DialogTemplate kUpgradeDialogTemplate;
extern const DialogTemplate kAboutDialogTemplate;
