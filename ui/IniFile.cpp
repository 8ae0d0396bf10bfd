#include "ui/IniFile.h"

#include "platform/Folders.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

TIniFile::TReadResult TIniFile::Read(const UnicodeString& path, UnicodeString* error) {
    Groups.clear();
    QFile file(path);
    if (!file.exists()) return irMissing;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = file.errorString();
        return irUnreadable;
    }
    // fromUtf8 drops a byte-order mark that an editor may have put first.
    const QString text = QString::fromUtf8(file.readAll());
    Groups.push_back({"", {}});
    QString current;
    for (QString line : text.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith('[') && trimmed.endsWith(']')) {
            const QString name = trimmed.mid(1, trimmed.size() - 2).trimmed();
            if (!FindGroup(name)) Groups.push_back({name, {}});
            current = name;
            continue;
        }
        const int eq = line.indexOf('=');
        if (eq <= 0 || trimmed.startsWith(';') || trimmed.startsWith('#')) continue;
        const QString name = line.left(eq).trimmed();
        if (name.isEmpty()) continue;
        // A group named twice gathers both parts; a value named twice keeps the last.
        SetValue(current, name, Unescape(line.mid(eq + 1)));
    }
    return irOk;
}

TIniFile::TGroup* TIniFile::FindGroup(const UnicodeString& group) {
    for (TGroup& g : Groups)
        if (g.Name == group) return &g;
    return nullptr;
}

const TIniFile::TGroup* TIniFile::FindGroup(const UnicodeString& group) const {
    for (const TGroup& g : Groups)
        if (g.Name == group) return &g;
    return nullptr;
}

std::optional<UnicodeString> TIniFile::Value(const UnicodeString& group, const UnicodeString& name) const {
    if (const TGroup* g = FindGroup(group))
        for (const auto& [n, v] : g->Values)
            if (n == name) return v;
    return std::nullopt;
}

bool TIniFile::HasGroup(const UnicodeString& group) const {
    return FindGroup(group) != nullptr;
}

void TIniFile::SetValue(const UnicodeString& group, const UnicodeString& name, const UnicodeString& value) {
    TGroup* g = FindGroup(group);
    if (!g) {
        // The main key comes first in the file.
        if (group.isEmpty())
            g = &*Groups.insert(Groups.begin(), TGroup{"", {}});
        else
            g = &Groups.emplace_back(TGroup{group, {}});
    }
    for (auto& [n, v] : g->Values)
        if (n == name) {
            v = value;
            return;
        }
    g->Values.emplace_back(name, value);
}

void TIniFile::Remove(const UnicodeString& group, const UnicodeString& name) {
    if (TGroup* g = FindGroup(group))
        std::erase_if(g->Values, [&](const auto& p) { return p.first == name; });
}

int TIniFile::ValueCount() const {
    int n = 0;
    for (const TGroup& g : Groups)
        n += static_cast<int>(g.Values.size());
    return n;
}

bool TIniFile::Write(const UnicodeString& path, UnicodeString* error) const {
    const QString folder = QFileInfo(path).absolutePath();
    if (!ForceDirectories(folder)) {
        if (error) *error = "Cannot create the folder " + folder;
        return false;
    }
    QString text;
    for (const TGroup& g : Groups) {
        if (!g.Name.isEmpty()) text += (text.isEmpty() ? "[" : "\n[") + g.Name + "]\n";
        for (const auto& [n, v] : g.Values)
            text += n + "=" + Escape(v) + "\n";
    }
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

UnicodeString TIniFile::Escape(const UnicodeString& value) {
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

UnicodeString TIniFile::Unescape(const UnicodeString& text) {
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const QChar n = text[++i];
        switch (n.unicode()) {
        case '\\':
            out += '\\';
            break;
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        default:
            // Not one of ours: kept as it stands.
            out += c;
            out += n;
        }
    }
    return out;
}
