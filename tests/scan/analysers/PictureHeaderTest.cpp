// The picture header reader on real files: it opens as the other readers do, so
// that a pipe, a link or a folder in a picture's place is refused, never waited on.
#include "scan/analysers/PictureHeader.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace nsScan;

constexpr int kPng = 2;
constexpr int kWrongSize = 10;

// The header read in a child that is ended after 5 s: a call that blocks fails the test instead of hanging
// it. The result as a number, or -1 when the child did not end by itself.
int ReadInChild(const QByteArray& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(5);
        TPictureHeader header;
        const THeaderResult result = ReadPictureHeader(path, kPng, header);
        if (result == THeaderResult::Read && (header.Width != 40 || header.Height != 30)) ::_exit(kWrongSize);
        ::_exit(static_cast<int>(result));
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(PictureHeader, OnlyARegularFileIsRead) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_TRUE(QImage(40, 30, QImage::Format_RGB888).save(QFile::decodeName(d + "/p.png"), "PNG"));
    ASSERT_EQ(::mkfifo((d + "/pipe.png").constData(), 0644), 0);
    ASSERT_EQ(::symlink("p.png", (d + "/link.png").constData()), 0);
    ASSERT_EQ(::mkdir((d + "/folder.png").constData(), 0755), 0);
    const struct {
        const char* name;
        THeaderResult result;
    } cases[] = {
        {"p.png", THeaderResult::Read},
        {"pipe.png", THeaderResult::Unreadable},
        {"link.png", THeaderResult::Unreadable},
        {"folder.png", THeaderResult::Unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadInChild(d + "/" + c.name), static_cast<int>(c.result)) << "-1: the call did not end";
    }
}

} // namespace
