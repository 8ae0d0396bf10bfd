// TIniFile: the settings file in memory.
//
// Lines "name=value" before the first "[group]" line belong to the main key;
// the others to their group. Values keep their order and every value the
// program does not know survives a write. A value is stored with the escapes
// \\ \r \n \t; lines that are neither a group nor a value are dropped.
// Write replaces the file atomically (QSaveFile): a failed write leaves the old
// file as it was.
#pragma once

#include "platform/Types.h"

#include <optional>
#include <utility>
#include <vector>

class TIniFile {
public:
    enum TReadResult { irOk, irMissing, irUnreadable };

    TReadResult Read(const UnicodeString& path, UnicodeString* error);
    // "" names the main key.
    std::optional<UnicodeString> Value(const UnicodeString& group, const UnicodeString& name) const;
    bool HasGroup(const UnicodeString& group) const;
    void SetValue(const UnicodeString& group, const UnicodeString& name, const UnicodeString& value);
    void Remove(const UnicodeString& group, const UnicodeString& name);
    void Clear() { Groups.clear(); }
    int ValueCount() const;
    // Creates the folder when missing; false with the reason when the file could not be replaced.
    bool Write(const UnicodeString& path, UnicodeString* error) const;

    static UnicodeString Escape(const UnicodeString& value);
    static UnicodeString Unescape(const UnicodeString& text);

private:
    struct TGroup {
        UnicodeString Name;
        std::vector<std::pair<UnicodeString, UnicodeString>> Values;
    };
    TGroup* FindGroup(const UnicodeString& group);
    const TGroup* FindGroup(const UnicodeString& group) const;

    std::vector<TGroup> Groups;
};
