// --fit RESULT: every text of both dialog templates measured against its control in every shipped
// language, in the font and at the DPI this Windows (or Wine) gives them; what does not fit goes
// to RESULT, one line each, and an empty file means everything fits.
#include "ui/win32/FitCheck.h"

#include "platform/Utf16.h"
#include "res/Language.h"
#include "res/resource.h"
#include "res/Texts.h"
#include "ui/win32/TemplateBuilder.h"

#include <commctrl.h>

#include <fstream>
#include <string>

namespace {

// Leaves every message to the default dialog handling, since the window exists only to be
// measured.
INT_PTR CALLBACK Quiet(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// The width text takes in the dialog's font, its mnemonic marks left out.
int TextWidth(HDC dc, std::wstring text)
{
    std::wstring shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // At a pair the loop steps onto the second mark and appends it; a single mark is dropped,
        // also at the end of the text. "A && &B" thus measures as "A & B".
        if (text[i] == L'&' && i + 1 < text.size() && text[i + 1] == L'&')
            ++i;  // "&&" shows one
        else if (text[i] == L'&')
            continue;
        shown += text[i];
    }
    SIZE size{};
    GetTextExtentPoint32W(dc, shown.c_str(), static_cast<int>(shown.size()), &size);
    return size.cx;
}

void Check(HINSTANCE instance, const DialogTemplate& tmpl, const std::string& language, std::string& problems)
{
    // Passing false leaves WS_VISIBLE out of the style, so the dialogs are laid out without
    // appearing on screen.
    const std::vector<std::uint8_t> bytes = BuildDialogTemplate(tmpl, false);
    HWND dlg = CreateDialogIndirectParamW(instance, reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()), nullptr, &Quiet, 0);
    if (!dlg) {
        problems += language + ": the dialog " + std::to_string(tmpl.id) + " could not be made\n";
        return;
    }
    // Quiet does nothing at WM_INITDIALOG, so the labels are placed here; otherwise they would be
    // measured at the template's position and not where the user sees them.
    PlaceStepLabels(dlg);
    HDC dc = GetDC(dlg);
    // A DC from GetDC starts with the system font, whose widths would say nothing about this
    // dialog.
    SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(dlg, WM_GETFONT, 0, 0)));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    RECT client{};
    GetClientRect(dlg, &client);
    for (HWND child = GetWindow(dlg, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&r), 2);
        wchar_t buffer[512] = {}, cls[64] = {};
        GetWindowTextW(child, buffer, 511);
        GetClassNameW(child, cls, 63);
        const std::wstring text = buffer, kind = cls;
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        // A control of a kind not measured below keeps need at 0 and is checked only for lying
        // inside the dialog.
        int room = r.right - r.left, need = 0;
        if (_wcsicmp(kind.c_str(), L"Button") == 0)
            need = TextWidth(dc, text) + ((style & 0xF) == BS_GROUPBOX ? 4 : 2) * metrics.tmAveCharWidth;
        else if (_wcsicmp(kind.c_str(), L"Static") == 0 && (style & SS_TYPEMASK) != SS_ICON) {
            // PlaceStepLabels has made a label as wide as its own text, so its own width would
            // always pass; the frame gives the real limit.
            need = TextWidth(dc, text);
            // A step's label has the room of its frame's caption.
            if (const int id = GetDlgCtrlID(child); id >= kStepLabelId && id < kStepFrameId)
                if (HWND frame = GetDlgItem(dlg, kStepFrameId + id - kStepLabelId)) {
                    RECT f{};
                    GetWindowRect(frame, &f);
                    MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&f), 2);
                    // The 7 px on the right match the 7 px PlaceStepLabels leaves on the left. A
                    // frame from 10 to 210 has its label at 17, which gives 210 - 7 - 17 = 186 px.
                    room = f.right - 7 - r.left;
                }
        }
        else if (_wcsicmp(kind.c_str(), L"ComboBox") == 0 && GetDlgCtrlID(child) == IDC_DATA_KIND) {
            // The closed list shows the chosen kind beside its arrow.
            room -= GetSystemMetrics(SM_CXVSCROLL) + 2 * GetSystemMetrics(SM_CXEDGE) + 2;
            // The list in this dialog is empty, as nothing fills it here, so the items come from
            // the table and are translated on the spot.
            for (const auto& k : texts::kDataKinds) {
                const std::wstring item = Utf16(lang::Tr(k.listItem));
                if (TextWidth(dc, item) > room)
                    problems += language + ": \"" + Utf8(item) + "\" needs " + std::to_string(TextWidth(dc, item)) + " px, has " +
                                std::to_string(room) + "\n";
            }
        }
        if (need > room)
            problems += language + ": \"" + Utf8(text) + "\" needs " + std::to_string(need) + " px, has " + std::to_string(room) + "\n";
        if (r.right > client.right || r.bottom > client.bottom)
            problems += language + ": \"" + Utf8(text) + "\" lies outside the dialog\n";
    }
    ReleaseDC(dlg, dc);
    DestroyWindow(dlg);
}

}  // namespace

int RunFitCheck(HINSTANCE instance, const std::string& result)
{
    std::string problems;
    for (const char* language : {"en", "de", "fr", "es", "pt_BR", "zh_CN"}) {
        // The language must be set before Check, because the template's texts are translated while
        // it is being built.
        lang::Use(language);
        Check(instance, kUpgradeDialogTemplate, language, problems);
        Check(instance, kAboutDialogTemplate, language, problems);
    }
    lang::Use("");
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    // The dpi line is written on every run; the problems follow it, and the return value tells
    // whether there were any.
    std::ofstream(result, std::ios::binary) << "dpi " << dpi << "\n" << problems;
    return problems.empty() ? 0 : 1;
}
