#include "core/fileops/ReasonTexts.h"
#include "core/FileLock.h"
#include "core/Lang.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// A language whose every reason is its English in capitals, loaded as the user's choice.
class ReasonLanguage : public ::testing::Test {
protected:
    void SetUp() override {
        QByteArray table = "1 \"<LANGUAGE>\"\n2 \"<Corvina>\"\n4 \"Capitals\"\n8 \"65001\"\n10 \"12\"\n";
        for (const auto& [english, id] : ReasonTextTable())
            table += QByteArray::number(id) + " \"" + QByteArray(english).toUpper() + "\"\n";
        QFile file(dir.filePath("LangCPx32.dll"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(table) == table.size());
        file.close();
        lang = std::make_unique<TLang>(dir.path(), "<Corvina>");
        ASSERT_GE(lang->LoadLanguage("LangCPx32.dll"), 0);
        ASSERT_TRUE(lang->SetSource(lsDllThenLocal));
        AppLang = lang.get();
    }
    void TearDown() override { AppLang = nullptr; }

    QTemporaryDir dir;
    std::unique_ptr<TLang> lang;
};

QString SystemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The result, its detail and the system's error, each in its place; a detail the
// table lacks stays English rather than vanish.
TEST_F(ReasonLanguage, AStatusReadsInTheUsersLanguage) {
    const struct {
        TFileOpStatus status;
        QString shown;
    } fileOps[] = {
        {{TFileOpResult::Vanished}, "THE FILE NO LONGER EXISTS"},
        {{TFileOpResult::ReadOnly, 0, "it belongs to another user"},
         "THE FILE IS READ-ONLY: IT BELONGS TO ANOTHER USER"},
        {{TFileOpResult::Failed, EACCES, "the target folder cannot be opened"},
         "THE OPERATION FAILED: THE TARGET FOLDER CANNOT BE OPENED (13: " + SystemText(EACCES) + ")"},
        {{TFileOpResult::NoTrash, 0, "a reason the table lacks"},
         "THE TRASH REFUSED THE FILE: a reason the table lacks"},
    };
    for (const auto& c : fileOps)
        EXPECT_EQ(UserFileOpReason(c.status).toStdString(), c.shown.toStdString());
    const struct {
        TMovedListStatus status;
        QString shown;
    } lists[] = {
        {{TMovedListResult::Unsafe, 0, "the list has other links"},
         "THE LIST OF THE STORAGE FOLDER CANNOT BE TRUSTED: THE LIST HAS OTHER LINKS"},
        {{TMovedListResult::Busy, EAGAIN, FileLockReason(TFileLockResult::TimedOut)},
         "THE LIST OF THE STORAGE FOLDER IS BUSY: ANOTHER PROCESS HOLDS ITS LOCK"},
        {{TMovedListResult::Failed, ENOENT},
         "THE LIST OF THE STORAGE FOLDER CANNOT BE USED (2: " + SystemText(ENOENT) + ")"},
    };
    for (const auto& c : lists)
        EXPECT_EQ(UserMovedListReason(c.status).toStdString(), c.shown.toStdString());
    // The logs keep the English.
    EXPECT_EQ(FileOpReason({TFileOpResult::ReadOnly, 0, "it belongs to another user"}).toStdString(),
              "the file is read-only: it belongs to another user");
}

// Every result of the engine has its text; without a language object the English shows.
TEST_F(ReasonLanguage, EveryResultHasItsTextAndEnglishIsTheFallback) {
    for (int r = 0; r <= static_cast<int>(TFileOpResult::Busy); ++r) {
        const char* english = FileOpResultText(static_cast<TFileOpResult>(r));
        EXPECT_NE(ReasonTextId(english), 0) << english;
        EXPECT_EQ(ReasonText(english).toStdString(), QString(english).toUpper().toStdString());
    }
    for (int r = 0; r <= static_cast<int>(TMovedListResult::Failed); ++r)
        EXPECT_NE(ReasonTextId(MovedListResultText(static_cast<TMovedListResult>(r))), 0) << r;
    AppLang = nullptr;
    EXPECT_EQ(UserFileOpReason({TFileOpResult::Taken, 0, "no free name in the trash"}).toStdString(),
              "the target name is taken: no free name in the trash");
}

} // namespace
