#include "ui/Main.h"

#include "core/Lang.h"
#include "core/LibGen.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "database/Dblitedesc.h"
#include "decoding/AVLibraries.h"
#include "decoding/AVcodec.h"
#include "platform/Folders.h"
#include "scan/model/Device.h"
#include "sysinfo/SystemReport.h"

#include <QCloseEvent>
#include <QLocale>

#include <cerrno>
#include <cstdio>

TfMain* fMain = nullptr;

UnicodeString WorkingFolder;

namespace {

// The primary language id of the user's language, as the language files are named by it.
unsigned PrimaryLanguageOfLocale() {
    switch (QLocale::system().language()) {
    case QLocale::German:
        return 7;
    case QLocale::Spanish:
        return 10;
    case QLocale::French:
        return 12;
    case QLocale::Italian:
        return 16;
    case QLocale::Polish:
        return 21;
    default:
        return 9;
    }
}

} // namespace

TfMain::TfMain() : LangDll(LangDllNameOf(PrimaryLanguageOfLocale())) {
    setWindowTitle("Corvina");
    resize(1000, 700);
    try {
        PrepareWorkingDirectory();
        PrepareLang();
        PrepareDB();
        CreateDeviceList();
        PrepareLogs();
        PrepareVideoLibraries();
    } catch (...) {
        // A failed step ends the program: free what the earlier steps made, as the destructor would.
        FreeStartupObjects();
        throw;
    }
}

TfMain::~TfMain() {
    FreeStartupObjects();
}

void TfMain::FreeStartupObjects() {
    if (Logs) Logs->SetLogWindow(0);
    FreeDeviceList();
    delete AppLang;
    AppLang = nullptr;
    // Closing compacts the tables when due and cuts each file after its last row.
    ReleaseAppDB();
    FreeAVLibraries();
    // The reader calls nothing in the libraries once they are gone.
    AvLib.reset();
}

void TfMain::PrepareWorkingDirectory() {
    Logs->Log("Main", 1380, "PrepareWorkingDirectory", "Starting Step 3", llInit, "", -1, false);
    WorkingFolder = GetDataFolder();
    errno = 0;
    if (!ForceDirectories(WorkingFolder)) {
        const int error = errno != 0 ? errno : ENOTDIR;
        // No log file can exist without the folder: standard error has it too.
        const UnicodeString message =
            "Cannot create working folder\r\n\r\n" + WorkingFolder + "\r\n" + SysErrorText(error, 0);
        std::fprintf(stderr, "%s\n", qPrintable(QString(message).replace("\r\n", "\n")));
        throw ExceptionEx("Main", 1386, "PrepareWorkingDirectory", message, llError, WorkingFolder,
                          error);
    }
}

void TfMain::PrepareDB() {
    Logs->Log("Main", 838, "PrepareDB", "Starting Step 1", llInit, "", -1, false);
    PrepareAppDB(WorkingFolder, GetProductName());
}

void TfMain::PrepareLang() {
    Logs->Log("Main", 1406, "PrepareLang", "Starting Step 2", llInit, "", -1, false);
    AppLang = new TLang("Lang", "<Corvina>");
    AppLang->SetSource(lsDllThenLocal);
    int index = AppLang->LoadLanguage(LangFileNameOf(LangDll));
    if (index < 0 && AppLang->GetLanguageCount() > 0 && AppLang->LoadDll(0)) {
        index = 0;
        LangDll = LangBaseNameOf(AppLang->GetCurrentLanguageName());
    }
    if (index < 0) {
        const UnicodeString text = "Cannot load language dll. Default language ressource will be used!";
        Logs->Log("Main", 1428, "PrepareLang", text, llWarning, LangDll, -1, false);
        LangMessageBox(text, MB_ICONWARNING, MB_OK, "");
    }
    const UnicodeString line =
        QString("\r\nLanguage:%1 (%2) Version:%3")
            .arg(LangDll, GetText(TextId::kLanguageName), GetText(TextId::kLanguageVersion)) +
        QString("     Rev:%1    Date last rev.:%2")
            .arg(GetText(TextId::kLanguageRevision), GetText(TextId::kLanguageDate));
    Logs->Log("Main", 1441, "PrepareLang", "Lang", llInit, line, -1, false);
}

void TfMain::PrepareLogs() {
    // Entries handed over by other threads reach this window from now on.
    Logs->SetLogWindow(Handle());
    ++StartsNb;
    // A diagnostic never stops the start.
    UnicodeString report;
    try {
        report = GetSystemInfoText();
    } catch (const std::exception& e) {
        Logs->Log("Main", 428, "PrepareLogs", "Cannot build the system report.", llWarning, e.what(), -1,
                  false);
    }
    Logs->Log("Main", 426, "PrepareLogs", "Computer", llInit,
              "Num starts:" + QString::number(StartsNb) + "\r\n" + report + "\r\n", -1, false);
}

void TfMain::PrepareVideoLibraries() {
    if (LoadAVLibraries())
        throw ExceptionEx("Main", 270, "TfMain", "Missing dll video", llError, "", -1);
    AvLib = std::make_unique<TAVcodec>(true);
    Logs->Log("Main", 274, "TfMain", "AvLib", llInit, GetAVLibVersions(), -1, false);
}

void TfMain::Dispatch(TMessage& message) {
    switch (message.Msg) {
    case WM_LOG_ENTRY:
        Logs->WriteAsyncEntry(message);
        break;
    default:
        break;
    }
}

void TfMain::closeEvent(QCloseEvent* event) {
    event->accept();
}
