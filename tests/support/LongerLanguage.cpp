/*
 * Builds a made-up language file for layout checks. LongerText splits English into runs of letters
 * and lengthens each with LongerWord, EscapedLangText quotes the result, and WriteLongerLanguage
 * writes a header plus one line for each built-in text whose id is 100 or more.
 */
#include "tests/support/LongerLanguage.h"

#include "core/Lang.h"

#include <QFile>

namespace {

QString LongerWord(const QString& word) {
    // Letters of the word itself, from its second one, so the word keeps its look.
    const int extra = (word.size() * 3 + 9) / 10;
    QString out = word;
    const QString source = word.size() > 1 ? word.mid(1).toLower() : word.toLower();
    for (int i = 0; i < extra; ++i)
        out += source[i % source.size()];
    return out;
}

} // namespace

QString EscapedLangText(QString text) {
    return text.replace("\\", "\\\\")
        .replace("\"", "\\\"")
        .replace("\r", "\\r")
        .replace("\n", "\\n")
        .replace("\t", "\\t");
}

QString LongerText(const QString& english) {
    QString out;
    QString word;
    for (const QChar c : english) {
        if (c.isLetter()) {
            word += c;
            continue;
        }
        if (!word.isEmpty()) out += LongerWord(word);
        word.clear();
        out += c;
    }
    // A text that ends in a letter still has its last run pending here.
    if (!word.isEmpty()) out += LongerWord(word);
    return out;
}

bool WriteLongerLanguage(const QString& path, const QString& name) {
    QString table = QString("1 \"<LANGUAGE>\"\n2 \"<Corvina>\"\n4 \"%1\"\n8 \"65001\"\n10 \"9\"\n").arg(name);
    const TLangTable& english = TLangTable::Builtin();
    for (int id : english.Ids()) {
        QString text;
        // Ids below 100 are skipped, so the header lines written above are the only ones in that
        // range.
        if (id < 100 || !english.Read(id, text)) continue;
        table += QString::number(id) + " \"" + EscapedLangText(LongerText(text)) + "\"\n";
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(table.toUtf8()) > 0;
}
