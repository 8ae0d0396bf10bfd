// The grid's popup menu, its captions and the commands on the file under the mouse.
#include "grid/ScanDrawGrid.h"

namespace nsScan {

void TScanDrawGrid::miOpenClick() {}
void TScanDrawGrid::miOpenExplorerClick() {}
void TScanDrawGrid::miPropertiesClick() {}
void TScanDrawGrid::miRenameClick() {}
void TScanDrawGrid::miCopyPathClick() {}
void TScanDrawGrid::miExportCsvClick() {}
void TScanDrawGrid::miExportHtmlClick() {}
void TScanDrawGrid::miExportXmlClick() {}

} // namespace nsScan
