#include "MainEnv.h"

#include "core/Lang.h"
#include "sources/DiskView.h"
#include "ui/IniFile.h"
#include "ui/LabeledEdit.h"
#include "ui/Session.h"

#include "sources/FileList.h"
#include "sysinfo/DiskInfoReads.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/ServedMounts.h"
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QToolButton>

#include <map>
#include <unistd.h>

namespace {

void writeLanguage(const QString& folder, const QString& file, const QString& name, int primary,
                   const QString& search) {
    QDir().mkpath(folder);
    QFile f(folder + "/" + file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        QString(
            "1 \"<LANGUAGE>\"\n2 \"<Corvina>\"\n4 \"%1\"\n5 \"3.003\"\n6 \"1\"\n7 \"43000\"\n8 \"65001\"\n"
            "10 \"%2\"\n10000 \"%3\"\n")
            .arg(name)
            .arg(primary)
            .arg(search)
            .toUtf8());
}

class Startup : public MainEnvWithLang {
public:
    void settings(const std::map<QString, QString>& values) {
        TIniFile f;
        f.SetValue("", "Version", "3.003");
        for (const auto& [name, value] : values)
            f.SetValue("", name, value);
        ASSERT_TRUE(f.Write(GetSettingsFilePath(), nullptr));
    }
};

} // namespace

TEST_F(Startup, LanguageStepCases) {
    struct Case {
        const char* name;
        bool withFiles;
        std::map<QString, QString> values;
        std::function<void(Startup&, TfMain&)> check;
    };
    const Case cases[] = {
        {"no language file",
         false,
         {{"LangDll", "LangDE"}},
         [](Startup& t, TfMain& f) {
             EXPECT_EQ(f.cbLang->count(), 0);
             EXPECT_EQ(f.cbLang->currentIndex(), -1);
             ASSERT_EQ(t.boxes.boxes.size(), 1u);
             EXPECT_EQ(t.boxes.boxes[0].caption, "Warning");
             EXPECT_EQ(GetText(10000), "Search");
         }},
        {"fallback to the first name",
         true,
         {{"LangDll", "LangXX"}},
         [](Startup& t, TfMain& f) {
             EXPECT_EQ(f.cbLang->count(), 2);
             EXPECT_EQ(f.cbLang->currentIndex(), 0);
             EXPECT_EQ(f.cbLang->itemText(0), "Deutsch");
             EXPECT_EQ(AppParams.LangDll, "LangDE");
             EXPECT_TRUE(t.boxes.boxes.empty());
             EXPECT_EQ(GetText(10000), "Suche");
         }},
        {"named file",
         true,
         {{"LangDll", "LangFR"}},
         [](Startup&, TfMain& f) {
             EXPECT_EQ(f.cbLang->currentIndex(), 1);
             EXPECT_EQ(GetText(10000), "Recherche");
             EXPECT_EQ(GetText(10001), "Results"); // the built-in table fills what the file lacks
         }},
        {"0x666 shows missing ids",
         false,
         {{"DbgCode_F", "1638"}},
         [](Startup&, TfMain&) { EXPECT_EQ(GetText(99999), "?99999?"); }},
        {"other debug code",
         false,
         {{"DbgCode_F", "5982"}},
         [](Startup&, TfMain&) { EXPECT_EQ(GetText(99999), ""); }},
        {"stored mode 3 with a file",
         true,
         {{"LangDll", "LangDE"}, {"LangSource_F", "3"}},
         [](Startup&, TfMain&) {
             EXPECT_EQ(GetText(10000), "Suche");
             EXPECT_EQ(GetText(10001), "");
         }},
        {"stored mode 3 without a file",
         false,
         {{"LangSource_F", "3"}},
         [](Startup& t, TfMain&) {
             // Falls back to the default mode: no text goes blank.
             EXPECT_EQ(GetText(10001), "Results");
             EXPECT_EQ(t.entriesAt("Warning").filter("Text source").size(), 1);
         }},
        {"mode 1",
         false,
         {{"LangSource_F", "1"}},
         [](Startup&, TfMain&) { EXPECT_EQ(GetText(10001), "<10001>"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(TfMain::LangFolder).removeRecursively();
        QDir().mkpath(TfMain::LangFolder);
        if (c.withFiles) {
            writeLanguage(TfMain::LangFolder, "LangFRx32.dll", "Français", 12, "Recherche");
            writeLanguage(TfMain::LangFolder, "LangDEx32.dll", "Deutsch", 7, "Suche");
        }
        settings(c.values);
        boxes.boxes.clear();
        log.reset();
        log = std::make_unique<TTestLog>(3);
        c.check(*this, make());
        form.reset();
        fMain = nullptr;
    }
}

TEST_F(Startup, WindowStartsOnTheDefaultConfiguration) {
    TfMain& f = make();
    EXPECT_EQ(f.pcMain->currentWidget(), f.tsScanConfig);
    EXPECT_FALSE(f.pcParams->isTabVisible(f.pcParams->indexOf(f.tsParamsExpert)));
    EXPECT_FALSE(f.pcMain->isTabVisible(f.pcMain->indexOf(f.tsDebug)));
    EXPECT_TRUE(f.tsScanRef->isHidden());
    EXPECT_EQ(f.minimumSize(), QSize(784, 561));
    auto expectDefault = [&f] {
        EXPECT_EQ(f.pcSelectParams->currentWidget(), f.tsMode);
        EXPECT_EQ(f.imCheckMediaContent->property("Tag").toInt(), 1);
        EXPECT_TRUE(f.cbAllFilesCRC->isChecked());
        EXPECT_TRUE(f.sbImages->isChecked());
        EXPECT_TRUE(f.sbVideos->isChecked());
        EXPECT_TRUE(f.sbAudios->isChecked());
        EXPECT_EQ(f.tbSensibility->value(), 3);
        for (QCheckBox* c : {f.cbImageSameDimension, f.cbImageSameProportion, f.cbImageRotSym, f.cbNegative,
                             f.cbVideoSameDimension, f.cbFileName, f.cbFileExt, f.cbFileDate, f.cbFileSize})
            EXPECT_FALSE(c->isChecked()) << c->objectName().toStdString();
        EXPECT_TRUE(f.bStart->isEnabled());
    };
    expectDefault();
    f.pcSelectParams->setCurrentWidget(f.tsCriteria);
    f.sbVideos->setChecked(false);
    f.tbSensibility->setValue(6);
    f.cbNegative->setChecked(true);
    f.cbFileDate->setChecked(true);
    f.miScanConfigDefault->trigger();
    expectDefault();
}

TEST_F(Startup, TheTipOfTheFirstSearchCountsOnTheConfigurationPageOnly) {
    TfMain& f = make();
    AppParams.TipOnStarting1 = 2;
    TMessage tip{WM_SHOW_TIP, tipFirstSearch, 0, 0};
    f.pcMain->setCurrentWidget(f.tsParams);
    f.Dispatch(tip);
    EXPECT_EQ(AppParams.TipOnStarting1, 2);
    f.pcMain->setCurrentWidget(f.tsScanConfig);
    f.Dispatch(tip);
    EXPECT_EQ(AppParams.TipOnStarting1, 1);
    f.Dispatch(tip);
    EXPECT_EQ(AppParams.TipOnStarting1, 10);
    AppParams.TipMoveCell = -1;
    TMessage move{WM_SHOW_TIP, tipMoveCell, 0, 0};
    f.Dispatch(move);
    EXPECT_EQ(AppParams.TipMoveCell, -1);
}

TEST_F(Startup, CheckBoxesRunTheirHandlers) {
    TfMain& f = make();
    f.cbShowParamsExpert->setChecked(true);
    EXPECT_TRUE(f.pcParams->isTabVisible(f.pcParams->indexOf(f.tsParamsExpert)));
    f.cbShowParamsExpert->setChecked(false);
    EXPECT_FALSE(f.pcParams->isTabVisible(f.pcParams->indexOf(f.tsParamsExpert)));
    f.cbActivateLogs->setChecked(true);
    EXPECT_EQ(Logs->LogMask.load(), 0x3F);
    f.cbRibbonVisible->setChecked(false);
    EXPECT_TRUE(f.pRibbon->isHidden());
    f.cbShowHint->setChecked(false);
    AppParams.TipMinMaxPanels = -1;
    f.cbShowHint->setChecked(true);
    EXPECT_EQ(AppParams.TipMinMaxPanels, 7);
    EXPECT_TRUE(f.HintsShown);
}

// --- Texts --------------------------------------------------------------------

namespace {

std::map<QString, QString> textSnapshot(const TfMain& f) {
    std::map<QString, QString> shot;
    shot["window"] = f.windowTitle();
    for (const QObject* o : f.findChildren<QObject*>()) {
        const QString name = o->objectName();
        if (name.isEmpty() || name.startsWith("qt_")) continue;
        QString text = CaptionOf(o) + "|" + HintOf(o);
        if (auto* c = qobject_cast<const QComboBox*>(o)) {
            for (int i = 0; i < c->count(); ++i)
                text += "|" + c->itemText(i);
            text += "|@" + QString::number(c->currentIndex());
        }
        shot[name] = text;
    }
    return shot;
}

} // namespace

TEST_F(Startup, TextPassIsStableAndReadsTheRightIds) {
    TfMain& f = make();
    f.cbReferentFileVideo->setCurrentIndex(4);
    const auto first = textSnapshot(f);
    f.ApplyLanguageTexts();
    EXPECT_EQ(textSnapshot(f), first);
    EXPECT_EQ(f.windowTitle().count(" - "), 1);
    EXPECT_EQ(f.cbReferentFileVideo->currentIndex(), 4);
    EXPECT_EQ(f.cbReferentFileX->count(), 3);
    EXPECT_EQ(f.cbReferentFileImage->count(), 5);
    EXPECT_EQ(f.cbReferentFileAudio->count(), 6);
    EXPECT_EQ(f.cbDateFormat->itemText(1), "YYYY/MM/DD");
    EXPECT_EQ(CaptionOf(f.tsScanConfig), " Search ");
    EXPECT_TRUE(f.cbActivateLogs->toolTip().endsWith(log->Path()));
    EXPECT_EQ(f.PageTemplate.lVolumeDuplRef->text(), "Dupl. Vol: 0 kb");

    // Every text read by its id: a language answering "<id>" shows which control asked which.
    AppLang->SetSource(lsMsgIdOnly);
    f.ApplyLanguageTexts();
    const struct {
        const char* name;
        const char* caption;
        const char* hint;
    } ids[] = {
        {"tsScanResult", " <10001> ", ""},
        {"tsMode", "   <10506>    ", ""},
        {"cbAllFilesCRC", "<10502>", "<10503>"},
        {"lSensibilityHigh", "          ", "<10541>"},
        {"lSensibilityLow", "          ", "<10555>"},
        {"bStart", "<11180>", "<11181>"},
        {"tsMedia", "<10508>", ""},
        {"lNbGroupsDuplRef", "<11154> 0", "<11155>"},
        {"sbPauseRef", "", "<11182> / <11186>"},
        {"imLegSymbLinkRef", "", "<11302>"},
        {"lTrash", "<10866>", "<10867>"},
        {"leCsvSeparator", "<10802>", "<10803>"},
        {"lPortableDevicesSizeFileMax", "<12202>", "<11040>"},
        {"cbIdentifySubGroupsVideo", "<10164>", "<10163>"},
        {"lReferentFileAudio", "<11254>", "<11255>"},
        {"cbReferentFileImageReverse", "", "<11279>"},
        {"miOpenExplorerLogsDir", "<10895>", ""},
        {"bParamsDefaultLowLevel", "<10584>", "<10585>"},
        {"bProxy", "<11850>", "<11851>"},
        {"lAboutLeft", " <10013> ", ""},
        {"tsParamsExpert", "<10206>", ""},
    };
    for (const auto& c : ids) {
        const QObject* o = f.findChild<QObject*>(c.name);
        ASSERT_NE(o, nullptr) << c.name;
        EXPECT_EQ(CaptionOf(o), c.caption) << c.name;
        EXPECT_EQ(HintOf(o), c.hint) << c.name;
    }
    EXPECT_EQ(f.cbReferentFileVideo->itemText(4), "<11264>");
    EXPECT_EQ(f.cbReferentFileVideo->currentIndex(), 4);
    EXPECT_EQ(f.lvFiles->Model()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "<11012>");
}

TEST_F(Startup, HiddenFoldersBoxFollowsTheExpertSetting) {
    settings({{"SkipHiddenDir_F", "1"}, {"ScanHiddenFolders", "1"}});
    TfMain& f = make();
    EXPECT_FALSE(f.cbScanHiddenFolders->isEnabled());
    EXPECT_TRUE(f.cbScanHiddenFolders->isChecked());
}

// --- The session ----------------------------------------------------------------

TEST(Session, DisplayCheckNamesThePlatformThatWillOpen) {
    const struct {
        const char* platform;
        const char* display;
        const char* wayland;
        bool expected;
    } cases[] = {
        {"offscreen", "", "", true},
        {"minimal", "", "", true},
        {"", "", "", false},
        {"xcb", "", "", false},
        {"xcb", ":9999", "", false},
        {"wayland", "", "", false},
        {"wayland", "", "no-such-socket", false},
        {"", "remote.example:10.0", "", true},
        {"wayland;offscreen", "", "", true},
    };
    for (const auto& c : cases) {
        QProcessEnvironment env;
        if (*c.platform) env.insert("QT_QPA_PLATFORM", c.platform);
        if (*c.display) env.insert("DISPLAY", c.display);
        if (*c.wayland) env.insert("WAYLAND_DISPLAY", c.wayland);
        env.insert("XDG_RUNTIME_DIR", "/nonexistent");
        EXPECT_EQ(DisplayAvailable(env), c.expected) << c.platform << " " << c.display << " " << c.wayland;
    }
}

TEST(Session, LastNetLogsAndGoesOn) {
    TTestLog log;
    EXPECT_TRUE(DeliverGuarded([] { return true; }));
    EXPECT_FALSE(DeliverGuarded([]() -> bool { throw std::runtime_error("handler failed"); }));
    EXPECT_FALSE(
        DeliverGuarded([]() -> bool { throw ExceptionEx("Main", 1, "f", "typed", llError, "", -1); }));
    EXPECT_FALSE(DeliverGuarded([]() -> bool { throw 3; }));
    const QStringList e = log.Finish();
    QString all = e.join("\n");
    EXPECT_TRUE(all.contains("Ln:210  Fct:\"notify\""));
    EXPECT_TRUE(all.contains("Desc: handler failed"));
    EXPECT_TRUE(all.contains("Desc: typed"));
    EXPECT_TRUE(all.contains("Desc: Generic exception ...!"));
}

TEST(Session, LockIsPerUserAndAStaleOneIsTakenOver) {
    QTemporaryDir runtime;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    EXPECT_TRUE(InstanceLockPath().startsWith(runtime.path() + "/"));
    {
        TInstanceLock first, second;
        EXPECT_EQ(first.Take(), TOtherInstance::None);
        EXPECT_EQ(first.Take(), TOtherInstance::None) << "a lock held here is taken again";
        EXPECT_EQ(second.Take(), TOtherInstance::Running);
        first.MarkEnding();
        EXPECT_EQ(second.Take(), TOtherInstance::Ending);
    }
    // A lock file left by a process that is gone (by this program, or in the older form).
    for (const QByteArray& left :
         {QByteArray("999999 ending\n"), "999999\ncorvina\n" + QSysInfo::machineHostName().toUtf8() + "\n"}) {
        {
            QFile stale(InstanceLockPath());
            ASSERT_TRUE(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
            stale.write(left);
        }
        TInstanceLock next;
        EXPECT_EQ(next.Take(), TOtherInstance::None);
    }
    qputenv("XDG_RUNTIME_DIR", saved);
}

TEST_F(Startup, ChoosingAnotherLanguageRelabelsTheWindow) {
    writeLanguage(TfMain::LangFolder, "LangFRx32.dll", "Français", 12, "Recherche");
    writeLanguage(TfMain::LangFolder, "LangDEx32.dll", "Deutsch", 7, "Suche");
    settings({{"LangDll", "LangDE"}});
    TfMain& f = make();
    EXPECT_EQ(CaptionOf(f.tsScanConfig), " Suche ");
    f.cbLang->setCurrentIndex(1);
    emit f.cbLang->activated(1);
    EXPECT_EQ(AppParams.LangDll, "LangFR");
    EXPECT_EQ(CaptionOf(f.tsScanConfig), " Recherche ");
    // A file that went away: the box, and the texts stay.
    QFile::remove(TfMain::LangFolder + "/LangDEx32.dll");
    f.cbLang->setCurrentIndex(0);
    emit f.cbLang->activated(0);
    EXPECT_EQ(AppParams.LangDll, "LangFR");
    EXPECT_EQ(CaptionOf(f.tsScanConfig), " Recherche ");
    EXPECT_EQ(f.cbLang->currentIndex(), 1);
    ASSERT_FALSE(boxes.boxes.empty());
    EXPECT_EQ(boxes.boxes.back().text, "Error in loading dll language.");
}

TEST_F(Startup, WindowHostsTheFolderTreeAndItsOptions) {
    TfMain& f = make();
    ASSERT_NE(DiskView, nullptr);
    EXPECT_NE(DiskView->ComputerNode, nullptr);
    EXPECT_EQ(DiskView->Tree->GetRoot() != nullptr, true);
    EXPECT_TRUE(DiskView->FollowJunctions);
    // Before the first activation a change waits for the tree's own build.
    f.FirstActivationDone = false;
    f.cbFollowJunctionPoints->setChecked(false);
    EXPECT_TRUE(DiskView->FollowJunctions);
    f.FirstActivationDone = true;
    f.cbDateFormat->setCurrentIndex(2);
    f.cbFollowJunctionPoints->setChecked(true);
    f.cbFollowJunctionPoints->setChecked(false);
    PumpFor(50);
    EXPECT_FALSE(DiskView->FollowJunctions);
    EXPECT_EQ(DiskView->DateFormatIndex, 2);
    form.reset();
    fMain = nullptr;
    EXPECT_EQ(DiskView, nullptr);
}

// A FUSE "NAS" whose server never answers is on the machine at the start: the window shows within
// its usual time, Computer holding the other drives beside the NAS, and the silence is logged. The
// machine's own FUSE and network mounts are out of the test's table, so that the one silent drive
// is the test's.
TEST_F(Startup, AMountThatNeverAnswersHoldsNeitherTheStartNorTheWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    ASSERT_TRUE(DetachServedMounts());
    const QString nas = dir.path() + "/nas";
    ASSERT_TRUE(QDir().mkpath(nas));
    TDeadFuse dead(QFile::encodeName(nas));
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    // A start that waits for the mount waits until the watchdog; a sound one, even on a loaded
    // machine under the sanitizers, shows well before.
    dead.Watchdog(40000);
    QElapsedTimer clock;
    clock.start();
    TfMain& f = make();
    f.show();
    const qint64 shown = clock.elapsed();
    QStringList drives;
    for (int i = 0; i < DiskView->ComputerNode->GetChildCount(); ++i)
        drives << DiskView->ComputerNode->GetChild(i)->GetName();
    // The window runs on while the mount's bound passes.
    PumpFor(kDiskInfoAnswerMs + 300);
    form.reset();
    fMain = nullptr;
    EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the start waited for the mount";
    dead.Abort();
    EXPECT_LE(shown, 15000);
    EXPECT_TRUE(drives.contains("/")) << drives.join(", ").toStdString();
    EXPECT_TRUE(drives.contains(nas)) << drives.join(", ").toStdString();
    const QStringList silent = log->Entries().filter("The volume does not answer.");
    ASSERT_EQ(silent.size(), 1) << descriptions().join("\n").toStdString();
    EXPECT_TRUE(silent[0].contains("Dump: \"Volume=" + nas + "\"")) << silent[0].toStdString();
}
