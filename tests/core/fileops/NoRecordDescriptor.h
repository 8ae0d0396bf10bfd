// The test program's own open and open64 (they stand in for the C library's in
// every call of the program): while a TNoRecordDescriptor lives, the opening of
// a command's new record (".corvina-new-*") fails with EMFILE, as it does when
// another thread of the program holds the last descriptors at that moment;
// every other opening is the C library's.
#pragma once

class TNoRecordDescriptor {
public:
    TNoRecordDescriptor();
    ~TNoRecordDescriptor();
    TNoRecordDescriptor(const TNoRecordDescriptor&) = delete;
    TNoRecordDescriptor& operator=(const TNoRecordDescriptor&) = delete;
    // Openings of a record refused since this began.
    int Refused() const;
};
