// A table file that fails on demand. Put in a table's place, it calls the
// test's hooks before opening, closing and reaching a row; a hook that throws
// is the failure of that operation.
#pragma once

#include "database/DBLite.h"

#include <functional>
#include <memory>
#include <unistd.h>

class TFaultyTableFile : public TDBLiteFile {
public:
    using TDBLiteFile::TDBLiteFile;
    ~TFaultyTableFile() override {
        // The final close of the file object then fails: its descriptor is gone.
        if (LoseDescriptor && FileHandle >= 0) ::close(FileHandle);
    }

    void OpenTable(std::uint64_t size) override {
        if (OnOpen) OnOpen(size);
        TDBLiteFile::OpenTable(size);
    }
    void CloseTable(std::uint64_t size) override {
        if (OnClose) OnClose(size);
        TDBLiteFile::CloseTable(size);
    }
    std::uint8_t* RowPointer(std::uint64_t rowId) override {
        std::uint8_t* row = TDBLiteFile::RowPointer(rowId);
        if (OnRow && row) OnRow(row);
        return row;
    }

    std::function<void(std::uint64_t size)> OnOpen;
    std::function<void(std::uint64_t size)> OnClose;
    std::function<void(std::uint8_t* row)> OnRow;
    bool LoseDescriptor = false;
};

// Puts a faulty file in the place of a table's own, which must be closed.
inline TFaultyTableFile& UseFaultyFile(TDBLiteTable& table) {
    auto file = std::make_unique<TFaultyTableFile>(table.File->Path, table.File->HeaderViewSize);
    TFaultyTableFile& faulty = *file;
    table.File = std::move(file);
    return faulty;
}

// The same for an open table: closed, given the faulty file, opened again; the
// calling thread registers again.
inline TFaultyTableFile& ReopenWithFaultyFile(TDBLiteTable& table) {
    table.CloseTable();
    TFaultyTableFile& faulty = UseFaultyFile(table);
    table.OpenTable(0);
    table.RegisterThread();
    return faulty;
}
