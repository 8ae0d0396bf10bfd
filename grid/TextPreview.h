// The first lines of a text file, for its preview in the result grid.
//
// A paint must never wait on a file: the reader takes only regular files
// (a pipe or a device named ".txt" is never opened), opens them without
// following a link and without blocking, and reads at most the first 64 KiB,
// whatever the file's size. The text is decoded by its byte-order mark (UTF-8,
// UTF-16 little- or big-endian), else as UTF-8 when it is valid, else as
// Windows-1252; a NUL ends it; CR, LF and CR LF end lines. A line keeps its
// first kTextPreviewLineChars characters: the widest box shows far fewer. The
// read runs on the grid's text preview thread (TextPreviewTh.h).
#pragma once

#include <QByteArray>
#include <QStringList>

namespace nsScan {

constexpr int kTextPreviewLines = 24;
constexpr int kTextPreviewBytes = 64 * 1024;
constexpr int kTextPreviewLineChars = 256;

// The first lines (at most kTextPreviewLines); 0, or the errno that kept the
// file from being read (the lines are then empty).
int ReadTextPreview(const QByteArray& path, QStringList& lines);
// The lines of the first bytes of a text.
QStringList DecodePreviewText(const QByteArray& bytes);
// Files the reader opened since the program started.
int TextPreviewOpens();

} // namespace nsScan
