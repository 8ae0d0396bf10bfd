// Every caption of the main window shows whole: in English and in a made-up
// language whose every text is 30 % longer.
#include "MainEnv.h"

#include "core/Lang.h"
#include "core/gui/FileDialogs.h"
#include "grid/FilePropertiesDialog.h"
#include "grid/ScanResultTab.h"
#include "platform/MessageBox.h"
#include "tests/support/LongerLanguage.h"
#include "tests/support/MainWindowScans.h"
#include "tests/support/StandInScan.h"
#include "ui/IniFile.h"
#include "ui/LabeledEdit.h"
#include "ui/MessageBoxQt.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>

#include <set>

namespace {

void pump() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
}

// Where the widget's text is drawn, and the rectangle it has for it; nothing
// for a widget that shows no text. A line of text is measured by its width: a
// style may draw it in a box a little lower than the font's line height.
struct TTextPlace {
    QRect Has;
    QRect Needs;
    QString Text;
    bool Wraps = false; // then its height counts too
};

std::optional<TTextPlace> TextPlaceOf(const QWidget* w) {
    if (const auto* l = qobject_cast<const QLabel*>(w)) {
        QString text = l->text();
        if (l->textFormat() == Qt::RichText ||
            (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
            QTextDocument document;
            document.setHtml(text);
            text = document.toPlainText();
        }
        if (text.trimmed().isEmpty()) return std::nullopt;
        const int m = l->margin();
        const QRect has = l->contentsRect().adjusted(m, m, -m, -m);
        const int flags =
            int(l->alignment()) | Qt::TextExpandTabs | (l->wordWrap() ? int(Qt::TextWordWrap) : 0);
        return TTextPlace{has, l->fontMetrics().boundingRect(has, flags, text), text, l->wordWrap()};
    }
    const auto* b = qobject_cast<const QAbstractButton*>(w);
    if (!b || b->text().trimmed().isEmpty()) return std::nullopt;
    QStyleOptionButton option;
    option.initFrom(b);
    option.text = b->text();
    option.icon = b->icon();
    option.iconSize = b->iconSize();
    const bool push = qobject_cast<const QPushButton*>(b) != nullptr;
    const QStyle::SubElement element = qobject_cast<const QCheckBox*>(b)      ? QStyle::SE_CheckBoxContents
                                       : qobject_cast<const QRadioButton*>(b) ? QStyle::SE_RadioButtonContents
                                                                              : QStyle::SE_PushButtonContents;
    QRect has = b->style()->subElementRect(element, &option, b);
    if (push && !b->icon().isNull()) has.adjust(b->iconSize().width() + 4, 0, 0, 0);
    const int flags =
        Qt::TextShowMnemonic | (push ? int(Qt::AlignCenter) : int(Qt::AlignLeft | Qt::AlignVCenter));
    return TTextPlace{has, b->fontMetrics().boundingRect(has, flags, b->text()), b->text()};
}

// Empty when the widget shows its whole text, else what is cut.
QString CutText(const QWidget* w) {
    const std::optional<TTextPlace> place = TextPlaceOf(w);
    if (!place) return {};
    const QString what = w->objectName() + " \"" + place->Text.simplified() + "\"";
    const bool fits =
        place->Wraps ? place->Has.contains(place->Needs)
                     : place->Needs.left() >= place->Has.left() && place->Needs.right() <= place->Has.right();
    if (!fits)
        return what + QString(" needs %1x%2, has %3x%4")
                          .arg(place->Needs.width())
                          .arg(place->Needs.height())
                          .arg(place->Has.width())
                          .arg(place->Has.height());
    // Nor may a parent cut it.
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        const QRect in(w->mapTo(p, place->Needs.topLeft()), place->Needs.size());
        if (in.left() < 0 || in.right() > p->rect().right() || (place->Wraps && !p->rect().contains(in)))
            return what + " is cut by " + p->objectName();
        if (p->isWindow()) break;
    }
    return {};
}

// The captions cut in the window as it shows now.
void CollectCut(const QWidget* window, std::set<QString>& cut) {
    for (const QWidget* w : window->findChildren<QWidget*>())
        if (w->isVisible() && (qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w)))
            if (const QString why = CutText(w); !why.isEmpty()) cut.insert(why);
}

// Every page and tab of the window in turn, a result page open, the Expert tab shown.
std::set<QString> CutCaptions(TfMain& f) {
    f.cbShowParamsExpert->setChecked(true);
    f.Session->AdoptScan(MakeStandInScan(1, f.Session->Handle()));
    f.show();
    pump();
    std::set<QString> cut;
    const auto visit = [&](QTabWidget* tabs, QWidget* page) {
        tabs->setCurrentWidget(page);
        pump();
        CollectCut(&f, cut);
    };
    visit(f.pcMain, f.tsScanConfig);
    visit(f.pcSelectParams, f.tsMode);
    visit(f.pcSelectParams, f.tsCriteria);
    for (QWidget* page : {f.tsFileX, f.tsMedia, f.tsProperties}) {
        // The mode shows one of the two content tabs; both must fit.
        f.pcCriteria->setTabVisible(f.pcCriteria->indexOf(page), true);
        visit(f.pcCriteria, page);
    }
    visit(f.pcMain, f.tsScanResult);
    visit(f.pcMain, f.tsParams);
    for (QWidget* page : {f.tsParamsGeneral, f.tsParamsSearch, f.tsParamsAdvanced, f.tsParamsExpert})
        visit(f.pcParams, page);
    visit(f.pcMain, f.tsAbout);
    return cut;
}

QString Joined(const std::set<QString>& texts) {
    QStringList list(texts.begin(), texts.end());
    return list.join("\n");
}

using WindowTexts = MainEnvWithLang;

// The texts a dialog shows now: its title, and its visible labels and buttons, mnemonics left out.
QStringList ShownTexts(const QWidget* dialog) {
    QStringList texts{dialog->windowTitle()};
    for (const QWidget* w : dialog->findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        if (const auto* l = qobject_cast<const QLabel*>(w)) texts << l->text();
        if (const auto* b = qobject_cast<const QAbstractButton*>(w)) texts << QString(b->text()).remove('&');
    }
    texts.removeAll(QString());
    return texts;
}

// The texts among them that read as a text of the built-in English table.
QStringList EnglishLeft(const QWidget* dialog) {
    static const std::set<QString> english = [] {
        std::set<QString> texts;
        for (int id : TLangTable::Builtin().Ids()) {
            QString text;
            if (id >= 100 && TLangTable::Builtin().Read(id, text)) texts.insert(text.trimmed());
        }
        return texts;
    }();
    QStringList left;
    for (const QString& text : ShownTexts(dialog))
        if (english.count(text.trimmed())) left << text;
    return left;
}

// The visible push buttons' texts, mnemonics left out.
QStringList ButtonTexts(const QWidget* dialog) {
    QStringList texts;
    for (const QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->isVisible()) texts << QString(b->text()).remove('&');
    texts.sort();
    return texts;
}

QStringList Longer(QStringList english) {
    for (QString& text : english)
        text = LongerText(text);
    english.sort();
    return english;
}

// Runs run while a timer answers each modal dialog it opens: answer records the dialog and closes it.
void Answering(const std::function<void(QWidget*)>& answer, const std::function<void()>& run) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) answer(modal);
    });
    poll.start(10);
    run();
}

// The user's home in the test's folder, so that the folder tree shows its Pictures.
class WindowTextsOfAScan : public MainEnvWithLang {
public:
    void SetUp() override {
        MainEnvWithLang::SetUp();
        SavedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(dir.path() + "/home"));
    }
    void TearDown() override {
        MainEnvWithLang::TearDown();
        qputenv("HOME", SavedHome);
    }
    QByteArray SavedHome;
};

} // namespace

TEST_F(WindowTexts, EveryCaptionShowsWholeInEnglishAndInALongerLanguage) {
    ASSERT_TRUE(WriteLongerLanguage(TfMain::LangFolder + "/LangLGx32.dll"));
    // English: a table of no texts of its own, so that every text is the built-in one.
    QFile english(TfMain::LangFolder + "/LangENx32.dll");
    ASSERT_TRUE(english.open(QIODevice::WriteOnly));
    english.write("1 \"<LANGUAGE>\"\n2 \"<Corvina>\"\n4 \"English\"\n8 \"65001\"\n10 \"9\"\n");
    english.close();
    for (const char* language : {"LangEN", "LangLG"}) {
        SCOPED_TRACE(language);
        TIniFile settings;
        settings.SetValue("", "Version", "3.003");
        settings.SetValue("", "LangDll", language);
        ASSERT_TRUE(settings.Write(GetSettingsFilePath(), nullptr));
        TfMain& f = make();
        ASSERT_EQ(f.cbLang->currentText(), QString(language) == "LangLG" ? "Longer" : "English");
        const std::set<QString> cut = CutCaptions(f);
        EXPECT_TRUE(cut.empty()) << Joined(cut).toStdString();
    }
}

// The storage folder's field takes the page's width and shows a path from its
// start: whole when it fits, its first folders when it does not.
TEST_F(WindowTexts, TheStorageFolderFieldShowsItsPathFromTheStart) {
    const QString fits = dir.path() + "/" + QString(70 - dir.path().size(), 'f') + "/Moved";
    const QString tooLong = dir.path() + "/" + QString(300, 'l') + "/Moved";
    for (const QString& path : {fits, tooLong}) {
        SCOPED_TRACE(path.size());
        TIniFile settings;
        settings.SetValue("", "Version", "3.003");
        settings.SetValue("", "Trash", path);
        ASSERT_TRUE(settings.Write(GetSettingsFilePath(), nullptr));
        TfMain& f = make();
        f.pcMain->setCurrentWidget(f.tsParams);
        f.pcParams->setCurrentWidget(f.tsParamsAdvanced);
        f.show();
        pump();
        const QLineEdit* edit = f.lTrash->Edit;
        ASSERT_EQ(edit->text(), path);
        EXPECT_EQ(edit->cursorPosition(), 0);
        const QRect cursor = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        EXPECT_LT(cursor.left(), edit->fontMetrics().averageCharWidth() * 2);
        if (path == fits) {
            QStyleOptionFrame option;
            option.initFrom(edit);
            option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
            const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
            EXPECT_LE(edit->fontMetrics().horizontalAdvance(path), contents.width() - 4)
                << "the field is " << edit->width() << " wide";
        }
        // After the user's choice too.
        f.lTrash->setText(tooLong);
        EXPECT_EQ(edit->cursorPosition(), 0);
    }
}

TEST(LongerLanguage, EveryWordIsAThirdLongerAndPlaceholdersStay) {
    const struct {
        QString english;
        QString longer;
    } cases[] = {
        {"Storage folder", "Storagetor folderol"},
        {"a", "aa"},
        {"%0% files (%1%)", "%0% filesil (%1%)"},
        {"Line\r\nTwo", "Linein\r\nTwow"},
        {"          ", "          "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LongerText(c.english), c.longer) << c.english.toStdString();
}

// In the longer language, the dialogs of a result page that Qt would fill with its
// own English show the table's words: the Properties dialog (its labels and OK),
// the question and refusal boxes (Yes, No, OK), the folder chooser of "To a
// folder…" and the export's save dialog (titles, buttons and labels); and the
// storage folder's chooser. No file changes: every question is answered No.
TEST_F(WindowTextsOfAScan, TheResultPageDialogsShowTheChosenLanguage) {
    const QString identical = dir.path() + "/home/Pictures/identical";
    ASSERT_FALSE(MakeScanFixture(TScanKind::Identical, identical).empty());
    ASSERT_TRUE(WriteLongerLanguage(TfMain::LangFolder + "/LangLGx32.dll"));
    TIniFile settings;
    settings.SetValue("", "Version", "3.003");
    settings.SetValue("", "LangDll", "LangLG");
    ASSERT_TRUE(settings.Write(GetSettingsFilePath(), nullptr));
    TfMain& f = make();
    ASSERT_EQ(f.cbLang->currentText(), "Longer");
    ChooseScanKind(f, TScanKind::Identical);
    ASSERT_TRUE(TickPicturesFolder(f, "identical"));
    nsScan::TScanResultPage* page = PageOf(StartAndWait(f, 180000));
    ASSERT_NE(page, nullptr);
    nsScan::TScanDrawGrid* grid = page->dgScan;
    f.show();
    pump();

    // Shift+P on the first master file.
    mainscan::Click(grid->viewport(), grid->CellRect(1, 1).center());
    QKeyEvent key(QEvent::KeyPress, Qt::Key_P, Qt::ShiftModifier);
    QCoreApplication::sendEvent(grid, &key);
    auto* properties = grid->findChild<nsScan::TfFileProperties*>();
    ASSERT_NE(properties, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return properties->FactsShown(); }));
    EXPECT_EQ(properties->windowTitle(), LongerText("Properties"));
    QStringList labels;
    for (const auto& row : properties->Rows())
        labels << row.first;
    for (const char* label : {"Name", "Folder", "Size", "Modified on", "Type", "Permissions", "Owner"})
        EXPECT_TRUE(labels.contains(LongerText(label))) << label << " in " << labels.join(", ").toStdString();
    EXPECT_EQ(properties->bClose->text(), LongerText("OK"));
    EXPECT_TRUE(EnglishLeft(properties).isEmpty()) << EnglishLeft(properties).join(", ").toStdString();
    delete properties;

    // The real boxes, each answered No, or OK when that is all it offers.
    struct TShownBox {
        QString Text;
        QStringList Buttons;
        QStringList English; // what reads as a text of the English table
    };
    std::vector<TShownBox> shown;
    SetMessageBoxHandler(QtMessageBox);
    const auto answerBox = [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            ADD_FAILURE() << "not a message box: " << modal->metaObject()->className();
            modal->close();
            return;
        }
        shown.push_back({box->text(), ButtonTexts(box), EnglishLeft(box)});
        for (const QString& english : shown.back().English)
            ADD_FAILURE() << "English in the box \"" << box->text().toStdString()
                          << "\": " << english.toStdString();
        (box->button(QMessageBox::No) ? box->button(QMessageBox::No) : box->button(QMessageBox::Ok))->click();
    };
    // Every file selected: the folders that hold master files are refused, in a box of its own.
    grid->miSelectAllClick();
    // The folders are walked on the command's worker: the refusals come once it is done.
    Answering(answerBox, [&] {
        grid->miDeleteSelectedFolderClick();
        PumpUntil([&] { return !grid->FileCommandRunning(); });
    });
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown[0].Text.contains(" : " + LongerText("holds a master file")))
        << shown[0].Text.toStdString();
    EXPECT_EQ(shown[0].Buttons, Longer({"OK"}));
    // The copies selected, Delete: the question.
    shown.clear();
    grid->miSelectAllExceptCol1Click();
    Answering(answerBox, [&] { grid->miDeleteSelectedClick(); });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].Text.startsWith(LongerText("Move"))) << shown[0].Text.toStdString();
    EXPECT_EQ(shown[0].Buttons, Longer({"Yes", "No"}));

    // "To a folder…": the chooser, cancelled.
    QStringList chooserButtons, chooserTexts, chooserEnglish, chooserCombos;
    QStringList inputButtons, inputTexts, inputEnglish;
    QString chooserTitle;
    Answering(
        [&](QWidget* modal) {
            auto* chooser = dynamic_cast<TFileChooser*>(modal);
            if (!chooser) {
                ADD_FAILURE() << "not a file dialog: " << modal->metaObject()->className();
                modal->close();
                return;
            }
            chooserTitle = chooser->windowTitle();
            chooserButtons = ButtonTexts(chooser->findChild<QDialogButtonBox*>());
            chooserTexts = ShownTexts(chooser);
            chooserEnglish = EnglishLeft(chooser);
            // The lists beside the folder to look in: the one type.
            for (const QComboBox* combo : chooser->findChildren<QComboBox*>())
                if (combo->isVisible() && combo->objectName() != "lookInCombo")
                    chooserCombos << combo->currentText();
            // The input of New folder.
            if (auto* newFolder = chooser->findChild<QAbstractButton*>("newFolderButton")) newFolder->click();
            if (auto* input = chooser->findChild<QDialog*>("newFolderInput")) {
                inputButtons = ButtonTexts(input);
                inputTexts = ShownTexts(input);
                inputEnglish = EnglishLeft(input);
                input->reject();
            }
            chooser->reject();
        },
        [&] { grid->miMoveToFolderClick(); });
    EXPECT_EQ(chooserTitle, LongerText(QString("To a folder") + QChar(0x2026)));
    EXPECT_EQ(chooserButtons, Longer({"Select", "Cancel"}));
    for (const char* label : {"Look in:", "Folder:", "New folder"})
        EXPECT_TRUE(chooserTexts.contains(LongerText(label)))
            << label << " in " << chooserTexts.join(", ").toStdString();
    EXPECT_TRUE(chooserEnglish.isEmpty()) << chooserEnglish.join(", ").toStdString();
    EXPECT_EQ(chooserCombos, Longer({"Folders"}));
    EXPECT_EQ(inputButtons, Longer({"Cancel", "Create"}));
    for (const char* label : {"New folder", "Name of the new folder:"})
        EXPECT_TRUE(inputTexts.contains(LongerText(label)))
            << label << " in " << inputTexts.join(", ").toStdString();
    EXPECT_TRUE(inputEnglish.isEmpty()) << inputEnglish.join(", ").toStdString();
    // The export's save dialog: its words, and "Open" while it names a folder.
    QStringList saveButtons, saveTexts, saveEnglish, openButtons;
    QString saveTitle;
    QElapsedTimer named;
    Answering(
        [&](QWidget* modal) {
            auto* save = dynamic_cast<TFileChooser*>(modal);
            if (!save) {
                ADD_FAILURE() << "not a file dialog: " << modal->metaObject()->className();
                modal->close();
                return;
            }
            auto* name = save->findChild<QLineEdit*>("fileNameEdit");
            if (!named.isValid()) {
                saveTitle = save->windowTitle();
                saveButtons = ButtonTexts(save->findChild<QDialogButtonBox*>());
                saveTexts = ShownTexts(save);
                saveEnglish = EnglishLeft(save);
                if (name) name->setText(dir.path());
                named.start();
                return;
            }
            // Whether the name is a folder is looked at on a worker: the word follows its answer.
            openButtons = ButtonTexts(save->findChild<QDialogButtonBox*>());
            if (openButtons == saveButtons && named.elapsed() < 5000) return;
            save->reject();
        },
        [&] { grid->miExportCsvClick(); });
    EXPECT_EQ(saveTitle, LongerText("Export properties in file"));
    EXPECT_EQ(saveButtons, Longer({"Save", "Cancel"}));
    EXPECT_EQ(openButtons, Longer({"Open", "Cancel"}));
    for (const char* label : {"Look in:", "File name:", "Files of type:"})
        EXPECT_TRUE(saveTexts.contains(LongerText(label)))
            << label << " in " << saveTexts.join(", ").toStdString();
    EXPECT_TRUE(saveEnglish.isEmpty()) << saveEnglish.join(", ").toStdString();

    // The storage folder's chooser on the Parameters page.
    QString storageTitle;
    QStringList storageButtons;
    Answering(
        [&](QWidget* modal) {
            storageTitle = modal->windowTitle();
            storageButtons = ButtonTexts(modal->findChild<QDialogButtonBox*>());
            modal->close();
        },
        [&] { f.btTrash->click(); });
    EXPECT_EQ(storageTitle, LongerText("Storage folder"));
    EXPECT_EQ(storageButtons, Longer({"Select", "Cancel"}));

    // The fixture's recorder again, for the window's end.
    SetMessageBoxHandler([this](const UnicodeString& text, const UnicodeString& caption, unsigned flags) {
        boxes.boxes.push_back({text, caption, flags});
        return boxes.answer;
    });

    // Nothing moved or deleted.
    for (const char* name : {"a/f1.txt", "b/f1.txt", "a/f2.txt", "b/f2.txt", "a/f3.txt", "b/f3.txt"})
        EXPECT_TRUE(QFile::exists(identical + "/" + name)) << name;
}
