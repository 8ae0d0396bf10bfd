/*
 * Answers the grid's selection tests: the constructor strips trailing slashes and keeps the path
 * both as raw bytes and lower-cased text, and Matches picks one of them by the file's case rule
 * before a component-wise prefix check.
 */
#include "grid/FileMatch.h"

namespace nsScan {

namespace {

// For example, path "/photos" takes folder "/photos/2020" with sub-folders, but not "/photos2":
// the character after the prefix is '2', not '/'.
template <class T> bool InFolder(const T& folder, const T& path, bool subFolders) {
    if (folder.size() == path.size()) return folder == path;
    return subFolders && folder.size() > path.size() && folder.startsWith(path) &&
           folder.at(path.size()) == '/';
}

} // namespace

TFolderTest::TFolderTest(const QString& path, bool subFolders)
    : Empty(path.isEmpty()), SubFolders(subFolders) {
    QString trimmed = path;
    while (trimmed.endsWith('/'))
        trimmed.chop(1);        // "/" itself leaves "", the root's folder text
    Bytes = PathBytes(trimmed); // the folder's own bytes, also where they are no UTF-8
    Lower = trimmed.toLower();
}

bool TFolderTest::Matches(const TItemFile& file) const {
    if (Empty) return false;
    return file.CaseInsensitive != 0 ? InFolder(file.Folder, Lower, SubFolders)
                                     : InFolder(file.FolderBytes, Bytes, SubFolders);
}

QString ExtensionOf(const QString& name) {
    const qsizetype dot = name.lastIndexOf('.');
    return dot < 0 ? QString() : name.mid(dot).toLower();
}

} // namespace nsScan
