// User texts by id.
//
// Every text the user sees is fetched by a numeric id through GetText and its
// siblings; they work without a language object (giving ""), so that the error
// boxes of the program entry work at any time. LangMessageBox shows a message
// box whose caption, when none is given, is chosen by its icon.
#pragma once

#include "platform/Types.h"

class TLang {
public:
    virtual ~TLang() = default;
    virtual UnicodeString LookupText(int id, const UnicodeString* params, int paramCount) = 0;
};

// The one language object; null while there is none.
extern TLang* AppLang;

UnicodeString GetText(int id);
UnicodeString GetTextFmt1(int id, const UnicodeString& p0);
UnicodeString GetTextFmt2(int id, const UnicodeString& p0, const UnicodeString& p1);

// icon: MB_ICONERROR and its siblings; buttons: MB_OK and its siblings.
// Returns the answer (IDOK, IDYES, IDNO, IDCANCEL).
int LangMessageBox(const UnicodeString& text, unsigned icon, unsigned buttons, UnicodeString caption = {});
