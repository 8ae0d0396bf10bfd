// The grid's reader threads (thumbnails, text previews) that have not ended. A
// page that goes leaves such a thread to end on its own when it is in a read of
// a disk that does not answer; it counts until then, and the program's end does
// not run the exit handlers under it (see ui/Corvina.h).
#pragma once

int GridReadersAtWork();

// Counts one reader thread from its making to its end: made before the thread, moved into its body.
class TGridReaderCount {
public:
    TGridReaderCount();
    ~TGridReaderCount();
    TGridReaderCount(TGridReaderCount&& other) noexcept;
    TGridReaderCount(const TGridReaderCount&) = delete;
    TGridReaderCount& operator=(const TGridReaderCount&) = delete;
    TGridReaderCount& operator=(TGridReaderCount&&) = delete;

private:
    bool Counted = true;
};
