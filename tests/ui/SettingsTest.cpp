/*
 * Tests how application settings are loaded, saved and reset through the INI settings file, the
 * main form's controls and AppParams. The fixture writes a default file by building the form once
 * with no file, saving and dropping it. Each test then edits that file with TIniFile, builds a
 * fresh form with make() and checks AppParams, the form's controls and the log. The table test
 * resets the secret store, the file and the log before each case so cases cannot leak into each
 * other.
 */
#include "MainEnv.h"

#include "scan/model/Fileexttype.h"
#include "sources/DiskView.h"
#include "sysinfo/SystemReport.h"
#include "ui/AppParams.h"
#include "ui/IniFile.h"
#include "ui/LabeledEdit.h"

#include <QCheckBox>
#include <QComboBox>

#include <functional>

namespace {

// Fixture helpers that all work on the one file at GetSettingsFilePath(), on top of the form, log
// and folder that MainEnv provides.
class Settings : public MainEnv {
public:
    // The file that a first start writes, then closed once so that it is whole.
    void writeDefaultFile() {
        // Removing the file first makes make() see a first start, so the saved file holds only
        // defaults.
        QFile::remove(GetSettingsFilePath());
        make();
        form->RegistrySave();
        // fMain is cleared along with form so nothing keeps pointing at the destroyed form, and
        // the next make() builds a new one.
        form.reset();
        fMain = nullptr;
    }
    // Reads the file again on each call, so a check made after RegistrySave sees what was just
    // written.
    TIniFile ini() const {
        TIniFile f;
        f.Read(GetSettingsFilePath(), nullptr);
        return f;
    }
    // Read, change, write back. A failing ASSERT_TRUE here returns only from edit, not from the
    // calling test, as with any gtest helper.
    void edit(const std::function<void(TIniFile&)>& change) {
        TIniFile f = ini();
        change(f);
        ASSERT_TRUE(f.Write(GetSettingsFilePath(), nullptr));
    }
};

} // namespace

// The file keeps StartsNb at 0 while AppParams counts this start as 1, and the proxy password is
// never written.
TEST_F(Settings, FirstStartWritesEveryDefaultButThePassword) {
    TfMain& f = make();
    const TIniFile file = ini();
    // The count covers every section, so adding or dropping a saved setting changes this number.
    EXPECT_EQ(file.ValueCount(), 67);
    EXPECT_FALSE(file.Value("", "ProxyPassword").has_value());
    EXPECT_EQ(file.Value("", "Theme").value_or("?"), "");
    EXPECT_EQ(file.Value("", "StartsNb").value_or("?"), "0");
    EXPECT_EQ(file.Value("CRC3", "CrcCovImageListExt").value_or("?"), "+.jpg|.tiff|.tif|");
    EXPECT_EQ(file.Value("Tips", "TipMoveCell").value_or("?"), "15");
    EXPECT_EQ(AppParams.StartsNb, 1);
    EXPECT_TRUE(entriesAt("Warning").filter("settings").isEmpty());
    EXPECT_TRUE(f.cbShowHint->isChecked());
    EXPECT_FALSE(f.cbActivateLogs->isChecked());
    // Default media types; the ImageDarkExt case below flips both of them.
    EXPECT_EQ(FileExtType->GetMediaType("a.gif"), mtImage);
    EXPECT_EQ(FileExtType->GetMediaType("a.psd"), mtUnknown);
}

// One table of settings files: each starts from a whole file of defaults with one change.
TEST_F(Settings, StoredFilesLoadValueByValue) {
    // name labels failures through SCOPED_TRACE; change edits the default file before loading;
    // check runs against the fixture and the newly built form.
    struct Case {
        const char* name;
        std::function<void(TIniFile&)> change;
        std::function<void(Settings&, TfMain&)> check;
    };
    const Case cases[] = {
        {"version 3.002",
         [](TIniFile& f) {
             // An older version makes the load reload defaults: StartsNb 41 is dropped for 1, and
             // the file is rewritten as 3.003.
             f.SetValue("", "Version", "3.002");
             f.SetValue("", "StartsNb", "41");
         },
         [](Settings& t, TfMain&) {
             EXPECT_TRUE(t.entriesAt("Info").contains("Reloading default registry"));
             EXPECT_EQ(AppParams.StartsNb, 1);
             EXPECT_EQ(t.ini().Value("", "Version").value_or(""), "3.003");
         }},
        {"no version",
         [](TIniFile& f) {
             // A file with no Version is reloaded the same way, so ImageSizeMin 12 gives way to
             // the default 8.
             f.Remove("", "Version");
             f.SetValue("", "ImageSizeMin", "12");
         },
         [](Settings& t, TfMain&) {
             EXPECT_TRUE(t.entriesAt("Info").contains("Reloading default registry"));
             EXPECT_EQ(AppParams.ImageSizeMin, 8);
         }},
        {"no StartsNb",
         [](TIniFile& f) {
             // A missing StartsNb only warns: the other values still load (ImageSizeMin 12), and
             // no reload is logged at Info.
             f.Remove("", "StartsNb");
             f.SetValue("", "ImageSizeMin", "12");
         },
         [](Settings& t, TfMain&) {
             EXPECT_EQ(t.entriesAt("Warning").filter("StartsNb").size(), 1);
             EXPECT_EQ(AppParams.StartsNb, 1);
             EXPECT_EQ(AppParams.ImageSizeMin, 12);
             EXPECT_TRUE(t.entriesAt("Info").isEmpty());
         }},
        {"ShowHint=yes",
         [](TIniFile& f) {
             // ShowHint gets a bad value among good ones. The values set after it in this change
             // also take effect, so one bad value does not stop the load, and the box keeps its
             // default checked state.
             f.SetValue("", "NbThreads_F", "3");
             f.SetValue("", "DateFormat", "2");
             f.SetValue("", "ShowHint", "yes");
             f.SetValue("", "ImageSizeMin", "12");
             f.SetValue("", "ShowCodecName", "0");
         },
         [](Settings& t, TfMain& m) {
             EXPECT_EQ(t.entriesAt("Warning").filter("ShowHint").size(), 1);
             // The values read before the bad one stay too.
             EXPECT_EQ(AppParams.NbThreads_F, 3);
             EXPECT_EQ(m.cbDateFormat->currentIndex(), 2);
             EXPECT_TRUE(m.cbShowHint->isChecked());
             EXPECT_FALSE(m.cbShowCodecName->isChecked());
             EXPECT_EQ(AppParams.ImageSizeMin, 12);
         }},
        {"no ProxyHost",
         [](TIniFile& f) {
             // Set then removed, so the key is absent: ProxyHost falls back to empty and no
             // settings warning is logged.
             f.SetValue("", "ProxyHost", "old");
             f.Remove("", "ProxyHost");
         },
         [](Settings& t, TfMain&) {
             EXPECT_EQ(AppParams.ProxyHost, "");
             EXPECT_TRUE(t.entriesAt("Warning").filter("settings").isEmpty());
         }},
        {"ImageDarkExt=.gif|", [](TIniFile& f) { f.SetValue("DarkExt", "ImageDarkExt", ".gif|"); },
         [](Settings&, TfMain&) {
             // A stored dark list replaces the default one: gif turns unknown and psd turns image.
             EXPECT_EQ(FileExtType->GetMediaType("a.gif"), mtUnknown);
             EXPECT_EQ(FileExtType->GetMediaType("a.psd"), mtImage);
         }},
        {"ReferentFileImage=-2", [](TIniFile& f) { f.SetValue("", "ReferentFileImage", "-2"); },
         [](Settings& t, TfMain& m) {
             // The stored -2 is split: index 2 goes to the combo and the sign checks the matching
             // Reverse box. The X box is left alone, and a save writes -2 back.
             EXPECT_EQ(m.cbReferentFileImage->currentIndex(), 2);
             EXPECT_TRUE(m.cbReferentFileImageReverse->isChecked());
             EXPECT_FALSE(m.cbReferentFileXReverse->isChecked());
             m.RegistrySave();
             EXPECT_EQ(t.ini().Value("", "ReferentFileImage").value_or(""), "-2");
         }},
        {"ReferentFileX out of its list", [](TIniFile& f) { f.SetValue("", "ReferentFileX", "7"); },
         [](Settings& t, TfMain& m) {
             // A value of 7 lies outside the combo's list, so one warning is logged and index 0 is
             // used.
             EXPECT_EQ(t.entriesAt("Warning").filter("ReferentFileX").size(), 1);
             EXPECT_EQ(m.cbReferentFileX->currentIndex(), 0);
         }},
        {"ShowHint=1 with stored tips",
         [](TIniFile& f) {
             // Stored tip counters, including 0 and -1, are loaded exactly as written.
             f.SetValue("", "ShowHint", "1");
             const char* names[] = {"TipOnStarting1", "TipOn1stDoublon", "TipMinMaxPanels",
                                    "TipClicTabSearch", "TipMoveCell"};
             const char* values[] = {"0", "0", "3", "-1", "5"};
             for (int i = 0; i < 5; ++i)
                 f.SetValue("Tips", names[i], values[i]);
         },
         [](Settings&, TfMain&) {
             EXPECT_EQ(AppParams.TipOnStarting1, 0);
             EXPECT_EQ(AppParams.TipOn1stDoublon, 0);
             EXPECT_EQ(AppParams.TipMinMaxPanels, 3);
             EXPECT_EQ(AppParams.TipClicTabSearch, -1);
             EXPECT_EQ(AppParams.TipMoveCell, 5);
         }},
        {"unknown values",
         [](TIniFile& f) {
             // A key and a section this code does not know must both survive a save.
             f.SetValue("", "FromAnotherVersion", "keep me");
             f.SetValue("Other", "Value", "1");
         },
         [](Settings& t, TfMain& m) {
             m.RegistrySave();
             EXPECT_EQ(t.ini().Value("", "FromAnotherVersion").value_or(""), "keep me");
             EXPECT_EQ(t.ini().Value("Other", "Value").value_or(""), "1");
         }},
        {"a password left in the file",
         [](TIniFile& f) {
             // A password written into the file by hand, with the proxy turned on.
             f.SetValue("", "ProxyPassword", "secret");
             f.SetValue("", "ProxyON", "1");
             f.SetValue("", "ProxyHost", "proxy.lan");
         },
         [](Settings& t, TfMain& m) {
             // Never taken from the file, never written to it.
             EXPECT_EQ(AppParams.ProxyPassword, "");
             AppParams.ProxyPassword = "typed";
             m.RegistrySave();
             EXPECT_FALSE(t.ini().Value("", "ProxyPassword").has_value());
             // Checks the raw text too, so the typed password cannot appear under any other key.
             EXPECT_FALSE(t.readIni().contains("typed"));
             EXPECT_EQ(AppSecretStore().Load("ProxyPassword"), "typed");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh in-memory store per case, so a password stored by one case never reaches the
        // next.
        SetSecretStore(std::make_unique<TMemorySecretStore>());
        writeDefaultFile();
        edit(c.change);
        // The old log is dropped before the new one is made, so each check sees only the entries
        // from its own load.
        log.reset();
        log = std::make_unique<TTestLog>(3);
        TfMain& f = make();
        c.check(*this, f);
        // Dropped at the end so the next case's writeDefaultFile starts with no form.
        form.reset();
        fMain = nullptr;
    }
}

// With the proxy on, the password comes from the secret store rather than from the file.
TEST_F(Settings, KeyringPasswordServesWhileTheProxyIsOn) {
    writeDefaultFile();
    edit([](TIniFile& f) {
        f.SetValue("", "ProxyON", "1");
        f.SetValue("", "ProxyHost", "proxy.lan");
    });
    // Stored before make() so the load can find it.
    AppSecretStore().Store("ProxyPassword", "kept");
    make();
    EXPECT_EQ(AppParams.ProxyPassword, "kept");
}

// A plain file stands where the config folder should be, so the settings file can never be
// written.
TEST_F(Settings, AFolderThatCannotBeWrittenGivesDefaultsAndOneError) {
    QFile blocker(dir.path() + "/plain");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker.fileName()));
    make();
    // The start still runs on defaults, logs one error, and leaves update checks on by default.
    EXPECT_EQ(AppParams.StartsNb, 1);
    EXPECT_EQ(entriesAt("Error").filter("settings"), QStringList{"Cannot write the settings file."});
    EXPECT_TRUE(form->cbCheckNewVersion->isChecked());
}

TEST_F(Settings, AFileThatCannotBeReadIsLeftAlone) {
    // A folder where the file should be: it can be neither read nor replaced.
    ASSERT_TRUE(QDir().mkpath(GetSettingsFilePath() + "/inside"));
    make();
    EXPECT_EQ(entriesAt("Error").filter("settings"), QStringList{"Cannot read the settings file."});
    EXPECT_EQ(AppParams.StartsNb, 1);
    // Closing must neither replace the folder nor log a second error.
    form->close();
    EXPECT_TRUE(QFileInfo(GetSettingsFilePath()).isDir());
    EXPECT_EQ(entriesAt("Error").filter("settings").size(), 1);
}

// A bad size must not stop the save, and a failed write must leave the old file as it was.
TEST_F(Settings, SaveGoesOnPastABadSizeAndKeepsTheOldFileWhenItCannotWrite) {
    TfMain& f = make();
    f.lPortableDevicesSizeFileMin->setText("12a");
    // "12a" is not a number: the stored value stays at 100, one warning is logged, and later
    // values such as DoNotProcessExcludedItems are still written.
    f.RegistrySave();
    EXPECT_EQ(ini().Value("", "PortableDevicesSizeFileMin").value_or(""), "100");
    EXPECT_EQ(ini().Value("ParamsExpert", "DoNotProcessExcludedItems").value_or(""), "1");
    EXPECT_EQ(entriesAt("Warning").filter("PortableDevicesSizeFileMin").size(), 1);

    // The file's folder turns into a plain file: the write fails, nothing is half written.
    const QString before = readIni();
    const QString folder = QFileInfo(GetSettingsFilePath()).absolutePath();
    // The folder is moved aside and a plain file takes its name, so the next save cannot open its
    // target.
    ASSERT_TRUE(QFile::rename(folder, folder + ".moved"));
    QFile plain(folder);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    f.RegistrySave();
    EXPECT_EQ(entriesAt("Error").filter("settings"), QStringList{"Cannot write the settings file."});
    QFile::remove(folder);
    // Restored before comparing, so the text read back is the file from before the failed save.
    ASSERT_TRUE(QFile::rename(folder + ".moved", folder));
    EXPECT_EQ(readIni(), before);
}

// SetDefaultParams(false) resets only the everyday settings, while true also resets counters,
// language, scan and CRC settings.
TEST_F(Settings, ResetsFollowTheirScope) {
    TfMain& f = make();
    TReportSources german;
    // A German locale, so the full reset below picks LangDE.
    german.LocaleName = [] { return QString("de_DE.UTF-8"); };
    f.LanguageSources = &german;

    // Everything away from its default.
    AppParams.StartsNb = 9;
    AppParams.LangDll = "LangPL";
    AppParams.CrcCovImage.Coverage100 = 55;
    AppParams.NbThreads_F = 3;
    AppParams.ProxyPort = 1;
    AppParams.Theme = "Dark";
    AppParams.LastCheckUpdate = 5;
    AppParams.TipMoveCell = -1;
    f.cbShowHint->setChecked(false);
    f.cbActivateLogs->setChecked(true);
    f.cbReferentFileVideo->setCurrentIndex(4);
    f.cbReferentFileVideoReverse->setChecked(true);
    f.cbDateFormat->setCurrentIndex(2);
    f.leCsvSeparator->setText(";");
    f.lTrash->setText("/elsewhere");

    // Kept: StartsNb, language, coverage, thread count and the video Reverse box. Reset: the video
    // combo index, proxy port, theme, update date, tips, hints, logs, date format, CSV separator
    // and trash folder.
    f.SetDefaultParams(false);
    EXPECT_EQ(AppParams.StartsNb, 9);
    EXPECT_EQ(AppParams.LangDll, "LangPL");
    EXPECT_EQ(AppParams.CrcCovImage.Coverage100, 55);
    EXPECT_EQ(AppParams.NbThreads_F, 3);
    EXPECT_TRUE(f.cbReferentFileVideoReverse->isChecked());
    EXPECT_EQ(f.cbReferentFileVideo->currentIndex(), 0);
    EXPECT_EQ(AppParams.ProxyPort, 8080);
    EXPECT_EQ(AppParams.Theme, "CVN 3.x");
    EXPECT_EQ(AppParams.LastCheckUpdate, 0);
    EXPECT_EQ(AppParams.TipMoveCell, 15);
    EXPECT_TRUE(f.cbShowHint->isChecked());
    EXPECT_FALSE(f.cbActivateLogs->isChecked());
    EXPECT_EQ(Logs->LogMask.load(), 0x1F);
    EXPECT_EQ(f.cbDateFormat->currentIndex(), 0);
    EXPECT_EQ(f.leCsvSeparator->text(), ",");
    EXPECT_EQ(f.lTrash->text(), GetMovedFolder());

    // The full reset also sets language source 5 and version 3.003, and still leaves the video
    // Reverse box checked.
    f.SetDefaultParams(true);
    EXPECT_EQ(AppParams.StartsNb, 0);
    EXPECT_EQ(AppParams.LangDll, "LangDE");
    EXPECT_EQ(AppParams.LangSource_F, 5);
    EXPECT_EQ(AppParams.Version, "3.003");
    EXPECT_EQ(AppParams.NbThreads_F, 0);
    EXPECT_EQ(AppParams.NetServerEnumBufferSize, -1);
    EXPECT_EQ(AppParams.ImageSizeMin, 8);
    EXPECT_EQ(AppParams.CrcCovImage.Coverage100, 20);
    EXPECT_EQ(AppParams.CrcCovFileX.Threshold, 2147483647);
    EXPECT_EQ(AppParams.CrcCovVideo.ListExt, "-");
    EXPECT_EQ(AppParams.CrcCovAudio.ListExt, "+.mp3|.wma|.ac3|.flac|.m4a|");
    EXPECT_EQ(AppParams.VideoDarkExt, ".wtv|");
    EXPECT_TRUE(f.cbReferentFileVideoReverse->isChecked());

    // The same full reset under nl_NL gives LangEN.
    german.LocaleName = [] { return QString("nl_NL"); };
    f.SetDefaultParams(true);
    EXPECT_EQ(AppParams.LangDll, "LangEN");
}

// The thread setting reaches a scan through the parameters the scan is started with.
TEST(AppParams, TheThreadSettingGoesIntoEachScansParameters) {
    // FillScanParams copies NbThreads_F into NbThreads. The same scan object is reused, so the
    // second call must overwrite the 3.
    TAppParams params;
    TScanParams scan;
    params.NbThreads_F = 3;
    FillScanParams(params, scan);
    EXPECT_EQ(scan.NbThreads, 3);
    params.NbThreads_F = 0; // as many as processors
    FillScanParams(params, scan);
    EXPECT_EQ(scan.NbThreads, 0);
}
