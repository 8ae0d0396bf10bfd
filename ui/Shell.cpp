#include "ui/Shell.h"

#include "core/gui/FileDialogs.h"
#include "core/gui/FileOpener.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {

class TDesktopShell : public IShell {
public:
    bool OpenPath(const UnicodeString& path) override {
        return !path.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    }
    bool ShowInFolder(const UnicodeString& path) override {
        if (path.isEmpty()) return false;
        const TOpenResult shown = ShowLocalFileInFolder(QFile::encodeName(path));
        return shown == TOpenResult::Opened ||
               (shown == TOpenResult::Missing && OpenPath(QFileInfo(path).absolutePath()));
    }
    bool OpenUrl(const UnicodeString& url) override {
        return IsWebAddress(url) && QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
    }
};

class TDialogFolderPicker : public IFolderPicker {
public:
    bool Pick(QWidget* parent, const UnicodeString& caption, const UnicodeString& start,
              UnicodeString& picked) override {
        const QString folder = ChooseFolder(parent, caption, start);
        if (folder.isEmpty()) return false;
        picked = folder;
        return true;
    }
};

std::unique_ptr<IShell>& ShellSlot() {
    static std::unique_ptr<IShell> shell = std::make_unique<TDesktopShell>();
    return shell;
}

std::unique_ptr<IFolderPicker>& PickerSlot() {
    static std::unique_ptr<IFolderPicker> picker = std::make_unique<TDialogFolderPicker>();
    return picker;
}

} // namespace

bool IsWebAddress(const UnicodeString& url) {
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty()) return false;
    const QString scheme = u.scheme().toLower();
    return scheme == "https" || scheme == "http";
}

IShell& Shell() {
    return *ShellSlot();
}

void SetShell(std::unique_ptr<IShell> shell) {
    ShellSlot() = shell ? std::move(shell) : std::make_unique<TDesktopShell>();
}

IFolderPicker& FolderPicker() {
    return *PickerSlot();
}

void SetFolderPicker(std::unique_ptr<IFolderPicker> picker) {
    PickerSlot() = picker ? std::move(picker) : std::make_unique<TDialogFolderPicker>();
}
