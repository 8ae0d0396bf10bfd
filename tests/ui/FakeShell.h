// A shell that records what it was asked to open, and a folder picker that gives a set answer.
#pragma once

#include "ui/Shell.h"

#include <QStringList>

class TRecordingShell : public IShell {
public:
    bool OpenPath(const UnicodeString& path) override {
        Paths << path;
        return true;
    }
    bool ShowInFolder(const UnicodeString& path) override {
        Shown << path;
        return true;
    }
    bool OpenUrl(const UnicodeString& url) override {
        Urls << url;
        return true;
    }
    QStringList Paths, Shown, Urls;
};

// Empty Answer: the user cancels.
class TAnswerPicker : public IFolderPicker {
public:
    bool Pick(QWidget*, const UnicodeString&, const UnicodeString&, UnicodeString& picked) override {
        if (Answer.isEmpty()) return false;
        picked = Answer;
        return true;
    }
    QString Answer;
};
