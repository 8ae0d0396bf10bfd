// The result pages in the main window: the template they are cloned from, and
// their texts after a change of language.
#include "MainEnv.h"

#include "core/Lang.h"
#include "core/TextIds.h"
#include "grid/GridPageHost.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "tests/support/LongerLanguage.h"
#include "tests/support/StandInScan.h"
#include "ui/IniFile.h"
#include "ui/ScanTabs.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QSlider>
#include <QToolButton>
#include <QToolTip>

namespace {

const QString kMark = QStringLiteral("\u2113"); // every text of the second language starts with it

void pump() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
}

// A language table: its header, then the given texts.
void writeLanguage(const QString& path, const QString& name, const QString& texts) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        QString("1 \"<LANGUAGE>\"\n2 \"<Corvina>\"\n4 \"%1\"\n8 \"65001\"\n10 \"9\"\n").arg(name).toUtf8() +
        texts.toUtf8());
}

// Every built-in text of the window, marked.
QString markedTexts(const QString& emptyFolder) {
    TLang builtIn(emptyFolder, "<Corvina>");
    builtIn.SetSource(lsLocalResource);
    TLang* const saved = AppLang;
    AppLang = &builtIn;
    QString texts;
    for (const auto& [first, last] : {std::pair{100, 213}, std::pair{10000, 12202}})
        for (int id = first; id <= last; ++id)
            if (const QString text = GetText(id); !text.isEmpty())
                texts += QString::number(id) + " \"" + EscapedLangText(kMark + text) + "\"\n";
    AppLang = saved;
    return texts;
}

using ResultPages = MainEnvWithLang;

// The grid's menu items and those of its sub-menus, separators left out.
void collectItems(const QMenu* menu, QList<const QAction*>& items) {
    for (const QAction* a : menu->actions()) {
        if (a->isSeparator()) continue;
        items << a;
        if (a->menu()) collectItems(a->menu(), items);
    }
}

} // namespace

// The window and the small host of scan_view and the tests clone the same template.
TEST_F(ResultPages, TheWindowAndTheSmallHostHaveOneTemplate) {
    TfMain& f = make();
    nsScan::TGridPageHost host;
    int compared = 0;
    for (const QWidget* mine : f.tsScanRef->findChildren<QWidget*>()) {
        const QString name = mine->objectName();
        if (!name.endsWith("Ref")) continue;
        SCOPED_TRACE(name.toStdString());
        const auto* theirs = host.TemplatePage()->findChild<QWidget*>(name);
        ASSERT_NE(theirs, nullptr);
        EXPECT_STREQ(mine->metaObject()->className(), theirs->metaObject()->className());
        EXPECT_EQ(mine->geometry(), theirs->geometry());
        EXPECT_EQ(mine->font(), theirs->font());
        if (const auto* button = qobject_cast<const QToolButton*>(mine)) {
            EXPECT_EQ(button->isCheckable(), static_cast<const QToolButton*>(theirs)->isCheckable());
            EXPECT_EQ(button->isChecked(), static_cast<const QToolButton*>(theirs)->isChecked());
        }
        if (const auto* slider = qobject_cast<const QSlider*>(mine)) {
            const auto* other = static_cast<const QSlider*>(theirs);
            EXPECT_EQ(std::tuple(slider->minimum(), slider->maximum(), slider->value()),
                      std::tuple(other->minimum(), other->maximum(), other->value()));
        }
        ++compared;
    }
    EXPECT_EQ(compared, 25);
    // Every media type shows until the user hides it.
    for (const QToolButton* b : {f.PageTemplate.sbFilterFTimageRef, f.PageTemplate.sbFilterFTvideoRef,
                                 f.PageTemplate.sbFilterFTaudioRef})
        EXPECT_TRUE(b->isCheckable() && b->isChecked()) << b->objectName().toStdString();
}

// A change of language reaches every open page, the live one too: the copied
// captions and hints, the tab captions, the panel item, the grid's menu, the two
// legend hints and the counters; the zoom bar keeps the hint it was built with.
TEST_F(ResultPages, ALanguageChangeRetextsEveryOpenPage) {
    writeLanguage(TfMain::LangFolder + "/LangENx32.dll", "English", {});
    writeLanguage(TfMain::LangFolder + "/LangXXx32.dll", "Marked", markedTexts(dir.path() + "/none"));
    TIniFile settings;
    settings.SetValue("", "Version", "3.003");
    settings.SetValue("", "LangDll", "LangEN");
    ASSERT_TRUE(settings.Write(GetSettingsFilePath(), nullptr));
    TfMain& f = make();
    ASSERT_EQ(GetText(TextId::kStop), "Stop");
    nsScan::TScanResult* ended = f.Session->AdoptScan(MakeStandInScan(1, f.Session->Handle()));
    nsScan::TScanResult* live = f.Session->AdoptScan(MakeStandInScan(2, f.Session->Handle(), 3));
    pump();
    ASSERT_EQ(ended->GetStatus(), nsScan::ssEnded);
    ASSERT_EQ(live->GetStatus(), nsScan::ssRun);
    auto* reduced = dynamic_cast<nsScan::TScanResultPage*>(ended->GetView());
    reduced->miPanelSizeClick();
    const QString zoomHint = reduced->tbCellsSize->toolTip();

    const int marked = f.cbLang->findText("Marked");
    ASSERT_GE(marked, 0);
    f.cbLang->setCurrentIndex(marked);
    emit f.cbLang->activated(marked);
    ASSERT_EQ(GetText(TextId::kStop), kMark + "Stop");

    for (nsScan::TScanResult* scan : {ended, live}) {
        SCOPED_TRACE(scan == live ? "live" : "ended");
        auto* page = dynamic_cast<nsScan::TScanResultPage*>(scan->GetView());
        ASSERT_NE(page, nullptr);
        const int tab = f.ScanTabs->IndexOf(page);
        EXPECT_EQ(f.ScanTabs->Tab(tab).Caption,
                  GetTextFmt1(TextId::kResultCaption, QString::number(scan->Params.ScanId)) + "   ");
        for (const QLabel* label : page->pLeft->findChildren<QLabel*>()) {
            if (label == page->lProgress || label->text().isEmpty()) continue;
            EXPECT_TRUE(label->text().startsWith(kMark)) << label->text().toStdString();
        }
        EXPECT_TRUE(page->lNbFiles2Scan->text().endsWith(" " + QString::number(scan->NbFiles())));
        EXPECT_TRUE(page->lNbGroupsDupl->text().startsWith(GetText(TextId::kGroupsIdentified) + " "));
        for (const QWidget* w : page->findChildren<QWidget*>()) {
            if (w == page->tbCellsSize || w->toolTip().isEmpty()) continue;
            EXPECT_TRUE(w->toolTip().startsWith(kMark)) << w->toolTip().toStdString();
        }
        EXPECT_TRUE(page->imLegCriteria->toolTip().startsWith(GetText(TextId::kIdenticalMode)));
        EXPECT_TRUE(page->imLegPaths->toolTip().startsWith(GetText(TextId::kFoldersAnalyzed)));
        EXPECT_EQ(page->miPanelSize->text(),
                  GetText(page == reduced ? TextId::kEnlargePanel : TextId::kReducePanel));
        QList<const QAction*> items;
        collectItems(page->dgScan->GridPopup, items);
        EXPECT_GT(items.size(), 40);
        for (const QAction* item : items) {
            if (QStringList{"CSV", "HTML", "XML"}.contains(item->text())) continue;
            EXPECT_TRUE(item->text().startsWith(kMark)) << item->text().toStdString();
        }
    }
    EXPECT_EQ(reduced->tbCellsSize->toolTip(), zoomHint);
    live->Stop();
    pump();
}

namespace {

// The built-in English and the marked language installed, English chosen.
void writeTwoLanguages(const QString& folder, const QString& emptyFolder) {
    writeLanguage(folder + "/LangENx32.dll", "English", {});
    writeLanguage(folder + "/LangXXx32.dll", "Marked", markedTexts(emptyFolder));
    TIniFile settings;
    settings.SetValue("", "Version", "3.003");
    settings.SetValue("", "LangDll", "LangEN");
    ASSERT_TRUE(settings.Write(GetSettingsFilePath(), nullptr));
}

void chooseLanguage(TfMain& f, const QString& name) {
    const int index = f.cbLang->findText(name);
    ASSERT_GE(index, 0);
    f.cbLang->setCurrentIndex(index);
    emit f.cbLang->activated(index);
}

} // namespace

// An ended scan's page keeps the time it took through a change of language and back: no progress
// rewrites it once the scan has ended.
TEST_F(ResultPages, AnEndedPageKeepsItsDurationThroughLanguageChanges) {
    writeTwoLanguages(TfMain::LangFolder, dir.path() + "/none");
    TfMain& f = make();
    nsScan::TScanResult* ended = f.Session->AdoptScan(MakeStandInScan(1, f.Session->Handle()));
    pump();
    ASSERT_EQ(ended->GetStatus(), nsScan::ssEnded);
    const QLabel* duration = dynamic_cast<nsScan::TScanResultPage*>(ended->GetView())->lDuration;
    const QString shown = duration->text();
    const QString caption = GetText(TextId::kDuration) + " ";
    ASSERT_TRUE(shown.startsWith(caption) && shown.size() > caption.size()) << shown.toStdString();
    PumpFor(20); // a time measured again would differ

    chooseLanguage(f, "Marked");
    ASSERT_EQ(GetText(TextId::kDuration), kMark + "Duration:");
    EXPECT_TRUE(duration->text().startsWith(kMark + "Duration: ")) << duration->text().toStdString();
    EXPECT_GT(duration->text().size(), (kMark + "Duration: ").size()) << duration->text().toStdString();
    chooseLanguage(f, "English");
    EXPECT_EQ(duration->text(), shown);
}

// With hints off, a real page's criteria and folders legends still show their hints, and its other
// controls none.
TEST_F(ResultPages, TheTwoLegendsShowTheirHintsWithHintsOff) {
    TfMain& f = make();
    f.show();
    nsScan::TScanResult* scan = f.Session->AdoptScan(MakeStandInScan(1, f.Session->Handle()));
    pump();
    auto* page = dynamic_cast<nsScan::TScanResultPage*>(scan->GetView());
    ASSERT_NE(page, nullptr);
    f.cbShowHint->setChecked(false);
    const auto shows = [](QWidget* control) {
        QToolTip::hideText();
        QHelpEvent tip(QEvent::ToolTip, QPoint(2, 2), control->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(control, &tip);
        const bool shown = QToolTip::isVisible() && QToolTip::text() == control->toolTip();
        QToolTip::hideText();
        return shown;
    };
    ASSERT_FALSE(page->imLegCriteria->toolTip().isEmpty());
    EXPECT_TRUE(shows(page->imLegCriteria));
    EXPECT_TRUE(shows(page->imLegPaths));
    ASSERT_FALSE(page->lDuration->toolTip().isEmpty());
    EXPECT_FALSE(shows(page->lDuration));
    EXPECT_FALSE(shows(page->sbStop));
    f.cbShowHint->setChecked(true);
    EXPECT_TRUE(shows(page->lDuration));
}
