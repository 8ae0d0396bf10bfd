#include "core/Lang.h"

#include "platform/MessageBox.h"

TLang* AppLang = nullptr;

UnicodeString GetText(int id) {
    return AppLang ? AppLang->LookupText(id, nullptr, 0) : UnicodeString();
}

UnicodeString GetTextFmt1(int id, const UnicodeString& p0) {
    return AppLang ? AppLang->LookupText(id, &p0, 1) : UnicodeString();
}

UnicodeString GetTextFmt2(int id, const UnicodeString& p0, const UnicodeString& p1) {
    const UnicodeString params[2] = {p0, p1};
    return AppLang ? AppLang->LookupText(id, params, 2) : UnicodeString();
}

int LangMessageBox(const UnicodeString& text, unsigned icon, unsigned buttons, UnicodeString caption) {
    if (caption.isEmpty()) {
        switch (icon & 0xF0) {
        case MB_ICONERROR:
            caption = GetText(100);
            break;
        case MB_ICONWARNING:
            caption = GetText(101);
            break;
        case MB_ICONINFORMATION:
            caption = GetText(102);
            break;
        case MB_ICONQUESTION:
            caption = GetText(103);
            break;
        default:
            break;
        }
    }
    return ShowMessageBox(text, caption, icon | buttons);
}
