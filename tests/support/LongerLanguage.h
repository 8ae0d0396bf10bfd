// A made-up language for layout checks and screenshots: every built-in English
// text with each word lengthened by 30 %, so that a window laid out for English
// shows whether its texts still fit in a longer language. Written as a language
// file into a test's own folder; never shipped.
#pragma once

#include <QString>

// The English text with every run of letters 30 % longer (rounded up);
// everything else (blanks, digits, "%0%", line breaks) as it stands.
QString LongerText(const QString& english);

// A text as a language file's line quotes it: backslashes, double quotes,
// carriage returns, line feeds and tabs escaped.
QString EscapedLangText(QString text);

// Writes the language file: the table's header with the given name, then
// LongerText of every built-in text. False when the file cannot be written.
bool WriteLongerLanguage(const QString& path, const QString& name = QStringLiteral("Longer"));
