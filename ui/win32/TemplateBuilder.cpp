#include "ui/win32/TemplateBuilder.h"

#include "platform/WinTypes.h"
#include "res/Language.h"
#include "res/resource.h"

#include <commctrl.h>
#include <algorithm>
#include <cstring>
#include <tuple>
#include <string>
#include <string_view>

namespace {

class Writer {
public:
    void Word(std::uint16_t w) { Raw(&w, sizeof w); }
    void Dword(std::uint32_t d) { Raw(&d, sizeof d); }
    // A template's strings are UTF-16; ours are UTF-8, shown in the user's language.
    void Text(std::string_view s)
    {
        const std::string t = lang::Tr(s);
        std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, t.data(), static_cast<int>(t.size()), nullptr, 0)), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, t.data(), static_cast<int>(t.size()), wide.data(), static_cast<int>(wide.size()));
        for (wchar_t c : wide)
            Word(static_cast<std::uint16_t>(c));
        Word(0);
    }
    void Align()
    {
        while (bytes.size() % 4)
            bytes.push_back(0);
    }
    void Raw(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    std::vector<std::uint8_t> bytes;
};

struct ItemClass {
    std::uint16_t atom;     // predefined class, or 0 for a named one
    const char* name;
    DWORD style;
};

ItemClass ClassOf(const ControlTemplate& c)
{
    switch (c.kind) {
    case ControlKind::DefPushButton: return {0x0080, nullptr, BS_DEFPUSHBUTTON};
    case ControlKind::PushButton: return {0x0080, nullptr, BS_PUSHBUTTON};
    case ControlKind::GroupBox: return {0x0080, nullptr, BS_GROUPBOX};
    case ControlKind::Progress: return {0, PROGRESS_CLASSA, PBS_SMOOTH | WS_BORDER};
    case ControlKind::ComboDropDown:
        return {0x0085, nullptr,
                static_cast<DWORD>(CBS_DROPDOWN | WS_VSCROLL |
                                   (c.id == IDC_DATA_KIND ? CBS_AUTOHSCROLL | CBS_DISABLENOSCROLL : 0))};
    case ControlKind::EditMultiRO: return {0x0081, nullptr, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_BORDER};
    case ControlKind::Icon: return {0x0082, nullptr, SS_ICON};
    case ControlKind::Static: return {0x0082, nullptr, SS_LEFT | SS_NOPREFIX};
    }
    return {0x0082, nullptr, 0};
}

}  // namespace

std::vector<std::uint8_t> BuildDialogTemplate(const DialogTemplate& tmpl, bool mainDialog)
{
    Writer w;
    const DWORD style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | (mainDialog ? WS_VISIBLE : 0);
    w.Dword(style);
    w.Dword(mainDialog ? WS_EX_APPWINDOW : 0);
    w.Word(static_cast<std::uint16_t>(tmpl.controls.size()));
    w.Word(0);
    w.Word(0);
    w.Word(static_cast<std::uint16_t>(tmpl.cx));
    w.Word(static_cast<std::uint16_t>(tmpl.cy));
    w.Word(0);  // no menu
    w.Word(0);  // the standard dialog class
    w.Text(tmpl.caption);
    w.Word(static_cast<std::uint16_t>(tmpl.fontPoints));
    w.Text(tmpl.fontFace);

    // The keyboard goes as the steps read (down the left column, Step 1 to Step 5, then the
    // message window): the tab stops take one another's places in that order, and every other
    // control keeps its own, so that the frames stay behind what they surround.
    std::vector<ControlTemplate> controls(tmpl.controls.begin(), tmpl.controls.end());
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < controls.size(); ++i)
        if (controls[i].tabStop)
            slots.push_back(i);
    std::vector<ControlTemplate> stops;
    for (std::size_t i : slots)
        stops.push_back(controls[i]);
    std::stable_sort(stops.begin(), stops.end(), [&](const ControlTemplate& a, const ControlTemplate& b) {
        const bool ra = a.x + a.cx / 2 >= tmpl.cx / 2, rb = b.x + b.cx / 2 >= tmpl.cx / 2;
        return std::tie(ra, a.y) < std::tie(rb, b.y);
    });
    for (std::size_t k = 0; k < slots.size(); ++k)
        controls[slots[k]] = stops[k];

    for (const ControlTemplate& c : controls) {
        w.Align();
        const ItemClass cls = ClassOf(c);
        w.Dword(WS_CHILD | (c.hiddenAtStart ? 0 : WS_VISIBLE) | cls.style | (c.tabStop ? WS_TABSTOP : 0));
        w.Dword(0);
        w.Word(static_cast<std::uint16_t>(c.x));
        w.Word(static_cast<std::uint16_t>(c.y));
        w.Word(static_cast<std::uint16_t>(c.cx));
        w.Word(static_cast<std::uint16_t>(c.cy));
        w.Word(static_cast<std::uint16_t>(c.id));
        if (cls.atom) {
            w.Word(0xFFFF);
            w.Word(cls.atom);
        } else {
            w.Text(cls.name);
        }
        if (c.kind == ControlKind::Icon) {
            w.Word(0xFFFF);
            w.Word(static_cast<std::uint16_t>(IDR_MAINFRAME));
        } else {
            w.Text(c.text);
        }
        w.Word(0);  // no creation data
    }
    return w.bytes;
}
