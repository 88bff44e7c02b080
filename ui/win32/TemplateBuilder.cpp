#include "ui/win32/TemplateBuilder.h"

#include "platform/Utf16.h"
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
        for (wchar_t c : Utf16(lang::Tr(s)))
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

// Maps a control kind to a predefined class atom, or to atom 0 and a class name, as for the
// progress bar, which has no atom.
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

// The caption of a step's frame as a label that a screen reader names the step's control by, with
// the step's number (or its first letter) as the key that takes the focus there with Alt.
std::string Mnemonic(const std::string& text)
{
    std::string escaped;
    for (char c : text)
        escaped += c == '&' ? std::string("&&") : std::string(1, c);
    const auto digit = escaped.find_first_of("0123456789");
    if (digit != std::string::npos)
        return escaped.insert(digit, "&");
    if (!escaped.empty() && static_cast<unsigned char>(escaped[0]) < 0x80)
        return "&" + escaped;
    return escaped;  // no key a keyboard of that script would press
}

struct Item {
    ControlTemplate c;
    bool label = false;
};

// The controls in the order Windows reads them: each tab stop as the steps read (down the left
// column, Step 1 to Step 5, then the message window), the first one of each frame after a label
// that carries the frame's caption; then the frames, their captions left to the labels, and the
// rest, behind what they surround.
std::vector<Item> Arranged(const DialogTemplate& tmpl, std::vector<std::string>& labels)
{
    std::vector<ControlTemplate> stops, others;
    for (const ControlTemplate& c : tmpl.controls)
        (c.tabStop ? stops : others).push_back(c);
    std::stable_sort(stops.begin(), stops.end(), [&](const ControlTemplate& a, const ControlTemplate& b) {
        const bool ra = a.x + a.cx / 2 >= tmpl.cx / 2, rb = b.x + b.cx / 2 >= tmpl.cx / 2;
        return std::tie(ra, a.y) < std::tie(rb, b.y);
    });
    const auto inside = [](const ControlTemplate& frame, const ControlTemplate& c) {
        return c.x >= frame.x && c.y >= frame.y && c.x + c.cx <= frame.x + frame.cx && c.y <= frame.y + frame.cy;
    };
    std::vector<Item> items;
    labels.reserve(others.size());
    std::vector<bool> labelled(others.size(), false);
    for (const ControlTemplate& stop : stops) {
        for (std::size_t g = 0; g < others.size(); ++g) {
            ControlTemplate& frame = others[g];
            if (frame.kind != ControlKind::GroupBox || labelled[g] || frame.text.empty() || !inside(frame, stop))
                continue;
            labelled[g] = true;
            labels.push_back(Mnemonic(lang::Tr(frame.text)));
            const int n = static_cast<int>(labels.size()) - 1;
            items.push_back({{kStepLabelId + n, ControlKind::Static, labels.back(), frame.x + 4, frame.y, frame.cx - 8, 8, false}, true});
            frame.id = kStepFrameId + n;
            frame.text = {};
        }
        items.push_back({stop});
    }
    for (const ControlTemplate& c : others)
        items.push_back({c});
    return items;
}

}  // namespace

std::vector<std::uint8_t> BuildDialogTemplate(const DialogTemplate& tmpl, bool mainDialog)
{
    std::vector<std::string> labels;
    const std::vector<Item> items = Arranged(tmpl, labels);
    Writer w;
    const DWORD style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | (mainDialog ? WS_VISIBLE : 0);
    w.Dword(style);
    w.Dword(mainDialog ? WS_EX_APPWINDOW : 0);
    w.Word(static_cast<std::uint16_t>(items.size()));
    w.Word(0);
    w.Word(0);
    w.Word(static_cast<std::uint16_t>(tmpl.cx));
    w.Word(static_cast<std::uint16_t>(tmpl.cy));
    w.Word(0);  // no menu
    w.Word(0);  // the standard dialog class
    w.Text(tmpl.caption);
    w.Word(static_cast<std::uint16_t>(tmpl.fontPoints));
    w.Text(tmpl.fontFace);

    for (const Item& item : items) {
        const ControlTemplate& c = item.c;
        w.Align();
        ItemClass cls = ClassOf(c);
        if (item.label)
            cls.style = SS_LEFT;  // its & marks the key
        if (c.kind == ControlKind::GroupBox && c.id >= kStepFrameId)
            cls.style |= WS_CLIPSIBLINGS;  // its line stops at its label, as at a caption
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

void PlaceStepLabels(HWND dialog)
{
    // A label stands where its frame's caption would, as wide as its text, so that the frame's
    // line runs on beside it as beside a caption.
    HDC dc = GetDC(dialog);
    SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0)));
    for (int n = 0; n < 32; ++n) {
        HWND label = GetDlgItem(dialog, kStepLabelId + n), frame = GetDlgItem(dialog, kStepFrameId + n);
        if (!label || !frame)
            continue;
        wchar_t text[256] = {};
        GetWindowTextW(label, text, 255);
        std::wstring shown;
        for (const wchar_t* p = text; *p; ++p)
            if (*p != L'&' || p[1] == L'&')
                shown += *p == L'&' ? *++p : *p;
        SIZE size{};
        GetTextExtentPoint32W(dc, shown.c_str(), static_cast<int>(shown.size()), &size);
        RECT r{};
        GetWindowRect(frame, &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        SetWindowPos(label, nullptr, r.left + 7, r.top, size.cx + 2, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ReleaseDC(dialog, dc);
}
