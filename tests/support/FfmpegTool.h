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
