#include "grid/RenameDialogs.h"

#include "core/Lang.h"
#include "scan/model/ScanItem.h"
#include "tests/TestSupport.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace nsScan;

class Rename : public ::testing::Test {
protected:
    void SetUp() override {
        lang.SetSource(lsLocalResource);
        AppLang = &lang;
        folder = QFile::encodeName(dir.path() + "/files");
        QDir().mkpath(QString::fromLocal8Bit(folder));
        for (const char* name : {"Photo.JPG", "taken.jpg"})
            writeFile(name, name);
        file.FolderBytes = folder;
        file.Folder = PathText(folder).toLower();
        SetItemFileName(file, "Photo.JPG");
    }
    void writeFile(const QByteArray& name, const QByteArray& bytes) {
        QFile f(QString::fromLocal8Bit(folder + "/" + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray read(const QByteArray& name) const {
        QFile f(QString::fromLocal8Bit(folder + "/" + name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }
    void TearDown() override { AppLang = nullptr; }
    QTemporaryDir dir;
    TLang lang{"Lang", "<Corvina>"};
    TMessageBoxRecorder boxes;
    const nsScan::TGridTheme theme{};
    QByteArray folder;
    TItemFile file;
};

TEST_F(Rename, Table) {
    const struct {
        const char* name;
        TRenameResult result;
    } cases[] = {{"taken.jpg", rrExists}, {"a/b.jpg", rrBadName},   {"..", rrBadName},     {".", rrBadName},
                 {"", rrBadName},         {"photo.jpg", rrRenamed}, {"New.jpg", rrRenamed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray before = file.NameBytes;
        EXPECT_EQ(RenameItemFile(file, c.name), c.result);
        if (c.result == rrRenamed) {
            EXPECT_EQ(file.NameBytes, QByteArray(c.name));
            EXPECT_EQ(file.Name, c.name);
            EXPECT_EQ(read(c.name), "Photo.JPG");
            EXPECT_EQ(read(before), "<none>");
        } else {
            EXPECT_EQ(file.NameBytes, before);
            EXPECT_EQ(read(before), "Photo.JPG");
        }
        EXPECT_EQ(read("taken.jpg"), "taken.jpg");
    }
    EXPECT_EQ(RenameItemFile(file, QString("a") + QChar(0) + "b"), rrBadName);
}

TEST_F(Rename, DialogResults) {
    {
        TfRename1Item d(nullptr, theme);
        d.ScanItem = &file;
        d.setVisible(true);
        d.eFilename->setText("..");
        d.bRename->click();
        EXPECT_TRUE(d.isVisible());
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_TRUE(boxes.boxes[0].text.contains("\"..\""));
        d.eFilename->setText("taken.jpg");
        d.bRename->click();
        EXPECT_EQ(d.result(), TfRename1Item::kRenameFailed);
        ASSERT_EQ(boxes.boxes.size(), 2u);
        EXPECT_TRUE(boxes.boxes[1].text.startsWith("The file could not be renamed."));
    }
    TfRename1Item d(nullptr, theme);
    d.ScanItem = &file;
    d.eFilename->setText("Better.jpg");
    d.bRename->click();
    EXPECT_EQ(d.result(), TfRename1Item::kRenamed);
    EXPECT_EQ(read("Better.jpg"), "Photo.JPG");
}

TEST_F(Rename, YesNoRepeatAnswersAndTheFlag) {
    const struct {
        const char* button;
        int result;
        const char* text; // as the language table words it
    } cases[] = {{"bYes", 6, "Yes"}, {"bNo", 7, "No"}, {"bAbort", 3, "Stop"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        bool flag = false;
        TfYesNoRepeat d(nullptr, theme);
        EXPECT_EQ(d.findChild<QPushButton*>(c.button)->text().toStdString(), c.text);
        EXPECT_EQ(d.cbNoMoreQuestion->text().toStdString(), "Do not ask again");
        EXPECT_EQ(d.lFileName->text().toStdString(), "File name");
        EXPECT_EQ(d.windowTitle().toStdString(), "Question");
        d.NoMoreQuestion = &flag;
        d.cbNoMoreQuestion->setChecked(true);
        d.findChild<QPushButton*>(c.button)->click();
        EXPECT_EQ(d.result(), c.result);
        EXPECT_TRUE(flag);
        TfYesNoRepeat none(nullptr, theme);
        none.findChild<QPushButton*>(c.button)->click();
        EXPECT_EQ(none.result(), c.result);
    }
}

} // namespace
