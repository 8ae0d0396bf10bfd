// The list of the files that Corvina moved into a storage folder.
//
// The grid's move to the storage folder notes each file it placed there; the
// Parameters page's "Empty the storage folder" sends exactly the noted files
// to the trash and leaves everything else in the folder alone. The list is
// the file ".corvina-moved" inside the storage folder: one entry per file, its
// path relative to the folder in the file system's bytes, each entry ended by
// a NUL byte (the one byte no name holds). A note is a single append, and an
// entry without its NUL (a write cut short) is ignored, so that a killed
// process never leaves a shortened path that names another file.
//
// Every note and every sweep holds an exclusive flock(2) on the list for the
// whole of its work; a sweep that keeps entries writes them to a new file and
// renames it over the list, and one that keeps none removes the list. A note
// that waited for the lock checks that it still holds the file the folder
// names, else opens it again, so no note made during a sweep is lost.
//
// An entry that is absolute or has an empty, "." or ".." component names
// nothing inside the folder: it is dropped when read. Failures are logged
// (source "MovedList") and returned. Any thread; one note or sweep at a time
// per list, across processes too.
#pragma once

#include <QByteArray>

#include <functional>

// The list file inside the storage folder.
inline constexpr const char* kMovedListName = ".corvina-moved";

enum class TMovedNote {
    Noted,
    Outside, // the path does not lie inside the folder: nothing noted
    Failed,  // the list could not be opened, locked or written (logged)
};

// Notes the file at movedPath, which the move placed inside folder (both
// clean absolute paths). A path noted before is noted once.
TMovedNote NoteMovedFile(const QByteArray& folder, const QByteArray& movedPath);

// Calls keep with each listed path (relative to folder), in list order, and
// leaves listed only those for which it returns true. A folder without a list
// calls nothing and succeeds. False when the list could not be read or written
// back (logged); the list then stays as it was.
bool SweepMovedFiles(const QByteArray& folder,
                     const std::function<bool(const QByteArray& relativePath)>& keep);
