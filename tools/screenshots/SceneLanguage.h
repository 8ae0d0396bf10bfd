// The made-up longer language as the program's language for the life of a scene
// that is no main window (a main window loads it from its own folder): every
// text the scene fetches is 30 % longer than the English.
#pragma once

#include "core/Lang.h"
#include "tests/support/LongerLanguage.h"

#include <QTemporaryDir>

#include <cstdio>
#include <memory>

struct TSceneLongerLanguage {
    // Nothing changes unless longer.
    explicit TSceneLongerLanguage(bool longer) : Saved(AppLang) {
        if (!longer) return;
        // Written before the language object lists the folder's files.
        const bool written = WriteLongerLanguage(Folder.path() + "/LangLGx32.dll");
        Lang = std::make_unique<TLang>(Folder.path(), "<Corvina>");
        if (!written || Lang->LoadLanguage("LangLGx32.dll") < 0 || !Lang->SetSource(lsDllThenLocal)) {
            std::fprintf(stderr, "%s: the longer language cannot be loaded\n", qPrintable(Folder.path()));
            return;
        }
        AppLang = Lang.get();
    }
    ~TSceneLongerLanguage() { AppLang = Saved; }
    TSceneLongerLanguage(const TSceneLongerLanguage&) = delete;
    TSceneLongerLanguage& operator=(const TSceneLongerLanguage&) = delete;

    TLang* Saved;
    QTemporaryDir Folder;
    std::unique_ptr<TLang> Lang;
};
