#include "scan/model/ScanItem.h"

TScanItem::TScanItem() = default;
TScanItem::~TScanItem() = default;

void TScanItem::CreateFrameMaps() {
    frameMaps_ = std::make_unique<TFrameMaps>();
}

void TScanItem::FreeFrameMaps() {
    frameMaps_.reset();
}
