// The folder file list of the main window: opening a file and the view styles.
#include "sources/FileList.h"
#include "core/gui/FileOpener.h"
#include "sources/DiskView.h"

#include "MainEnv.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QFile>
#include <QListView>
#include <QMenu>

namespace {

class FileList : public MainEnv {
public:
    void SetUp() override {
        MainEnv::SetUp();
        SetUrlOpener([this](const QUrl& url) {
            opened << LocalFileBytes(url);
            return true;
        });
    }
    void TearDown() override {
        SetUrlOpener({});
        MainEnv::TearDown();
    }
    // A folder of the temporary tree, shown under Computer and selected.
    TTreeExNode* SelectFolder(const QStringList& fileNames) {
        const QString folder = dir.path() + "/listed";
        QDir().mkpath(folder);
        for (const QString& name : fileNames) {
            QFile file(folder + "/" + name);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
        TTreeExNode* node = DiskView->Tree->AddNode(DiskView->ComputerNode, diDrive, folder, folder, nullptr);
        DiskView->Tree->Select(node);
        return node;
    }
    QList<QByteArray> opened;
};

} // namespace

TEST_F(FileList, OpensTheSelectedFileOfTheSelectedFolderAndNothingElse) {
    TfMain& f = make();
    const size_t shown = boxes.boxes.size(); // what the start-up showed
    // No folder selected.
    f.lvFilesDblClick();
    SelectFolder({"a.txt"});
    ASSERT_EQ(f.lvFiles->Model()->rowCount(), 1);
    // A folder but no file selected.
    f.lvFilesDblClick();
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(boxes.boxes.size(), shown);

    f.lvFiles->SelectRow(0);
    f.miFilesOpen->trigger();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QFile::encodeName(dir.path() + "/listed/a.txt"));

    // Gone before the double click: a message that names it, nothing opened.
    ASSERT_TRUE(QFile::remove(dir.path() + "/listed/a.txt"));
    f.lvFilesDblClick();
    EXPECT_EQ(opened.size(), 1);
    ASSERT_EQ(boxes.boxes.size(), shown + 1);
    EXPECT_TRUE(boxes.boxes.back().text.contains("listed/a.txt"));
}

TEST_F(FileList, ViewStylesKeepTheRowsAndGiveTheFocusToTheTree) {
    TfMain& f = make();
    SelectFolder({"a.jpg", "b.mp3", "c.txt"});
    EXPECT_EQ(f.lvFiles->ViewStyle(), vsReport);
    // Each row's picture is its name's media type; other types show the plain file.
    for (const TFileRow& row : f.lvFiles->Model()->Rows())
        EXPECT_EQ(row.Image, row.Name == "a.jpg" ? 1 : row.Name == "b.mp3" ? 3 : 0) << row.Name.constData();
    EXPECT_FALSE(f.miFilesViewStyleSmallIcon->isVisible());
    const struct {
        QAction* item;
        TViewStyle style;
    } items[] = {{f.miFilesViewStyleList, vsList},
                 {f.miFilesViewStyleIcon, vsIcon},
                 {f.miFilesViewStyleReport, vsReport}};
    for (const auto& c : items) {
        f.lvFiles->setFocus();
        c.item->trigger();
        EXPECT_EQ(f.lvFiles->ViewStyle(), c.style);
        EXPECT_EQ(f.lvFiles->Model()->rowCount(), 3);
        EXPECT_EQ(f.focusWidget(), f.sbDirs);
    }
    EXPECT_EQ(f.lvFiles->Icons()->viewMode(), QListView::IconMode);
    // A new text pass does not bring the hidden item back.
    f.ApplyLanguageTexts();
    EXPECT_FALSE(f.miFilesViewStyleSmallIcon->isVisible());
}
