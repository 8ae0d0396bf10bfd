#include "grid/GridReaders.h"

#include <atomic>

namespace {

std::atomic<int>& Readers() {
    static std::atomic<int> readers{0};
    return readers;
}

} // namespace

int GridReadersAtWork() {
    return Readers().load();
}

TGridReaderCount::TGridReaderCount() {
    ++Readers();
}

TGridReaderCount::~TGridReaderCount() {
    if (Counted) --Readers();
}

TGridReaderCount::TGridReaderCount(TGridReaderCount&& other) noexcept {
    other.Counted = false;
}
