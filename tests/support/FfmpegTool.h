// The ffmpeg command-line tool, which makes the media fixtures of tests and
// benchmarks, and the pieces of its command lines that they share.
#pragma once

#include <QString>
#include <QStringList>

bool HaveFfmpeg();
// Runs the tool quietly, overwriting its output; true when it ends normally
// with 0 within timeoutMs (-1: no limit). False when the tool is missing.
bool RunFfmpeg(const QStringList& arguments, int timeoutMs = 120000);

// A generated input ("testsrc2=...", "sine=...").
QStringList LavfiInput(const QString& source);
// H.264 through libx264 at the preset.
QStringList X264(const QString& preset = "ultrafast");

// root/clip.mp4 and root/small.mp4, the same 15 s at 160 x 120 and at 128 x 96, each over the
// 1 MiB below which a scan leaves videos out.
bool MakeSimilarClips(const QString& root);
