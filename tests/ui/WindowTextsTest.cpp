// Every caption of the main window shows whole: in English and in a made-up
// language whose every text is 30 % longer.
#include "MainEnv.h"

#include "grid/ScanResultTab.h"
#include "tests/support/LongerLanguage.h"
#include "tests/support/StandInScan.h"
#include "ui/IniFile.h"
#include "ui/LabeledEdit.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTabWidget>
#include <QTextDocument>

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
