// Opening a file in the program the desktop associates with it.
//
// One opener for the whole window: the folder file list and the result grid's
// file commands both open through OpenLocalFile. A path is given by its bytes,
// so that a name that is not UTF-8 (or holds a newline) opens as it is on disk.
// A file is shown in its folder by the file manager's
// org.freedesktop.FileManager1.ShowItems call over D-Bus, else its folder
// opens. Both desktop calls (QDesktopServices::openUrl, the D-Bus call) can be
// replaced, for tests. No command line is ever built.
#pragma once

#include <QByteArray>
#include <QUrl>

#include <functional>

enum class TOpenResult { Opened, Missing, Refused };

using TUrlOpener = std::function<bool(const QUrl&)>;
// Asks the file manager to show the file selected; false when none answered.
using TItemsShower = std::function<bool(const QUrl& file)>;

// A file: URL whose path keeps every byte of the local path.
QUrl LocalFileUrl(const QByteArray& path);
// The local path's bytes of a file: URL made by LocalFileUrl.
QByteArray LocalFileBytes(const QUrl& url);
// Missing when nothing exists at the path (links followed); else what the opener says.
TOpenResult OpenLocalFile(const QByteArray& path);
// Replaces the desktop call; an empty function puts it back. GUI thread only.
void SetUrlOpener(TUrlOpener opener);
// Missing when nothing exists at the path (links not followed); Opened when the
// file manager showed it or its folder opened; else Refused.
TOpenResult ShowLocalFileInFolder(const QByteArray& path);
// Replaces the D-Bus call; an empty function puts it back. GUI thread only.
void SetItemsShower(TItemsShower shower);

// The look at the disk that the two calls above make first (stat, or lstat
// when links are not followed): 0 when something is there, else the errno.
// Any thread: a caller whose window must not wait on a mount makes it on a
// worker, then opens by the two calls below on the GUI thread.
int LookAtLocalFile(const QByteArray& path, bool followLinks);
// OpenLocalFile once the look found the file: Opened or Refused.
TOpenResult OpenFoundFile(const QByteArray& path);
// ShowLocalFileInFolder once the look found the file: Opened or Refused.
TOpenResult ShowFoundFileInFolder(const QByteArray& path);
