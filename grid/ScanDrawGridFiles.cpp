// The commands that delete, move, copy or link the user's files.
#include "grid/ScanDrawGrid.h"

namespace nsScan {

void TScanDrawGrid::miDeleteClick() {}
void TScanDrawGrid::miDeleteSelectedClick() {}
void TScanDrawGrid::miDeleteSelectedFolderClick() {}
void TScanDrawGrid::miMoveToStorageClick() {}
void TScanDrawGrid::miMoveToFolderClick() {}
void TScanDrawGrid::miReplaceWithSymLinksClick() {}
void TScanDrawGrid::miReplaceWithHardLinksClick() {}
void TScanDrawGrid::miCopySelectedClick() {}

} // namespace nsScan
