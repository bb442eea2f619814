// CMainFrame facet: the entry points that the creation, the status tick and the teardown call into the window's
// other facets (tray, remembered settings, reconnect, broadcasts, NAS, avatars, update report, placement, desk
// test mode). Each does what its facet has built so far; the facets fill them in.
#include "console/mainwnd/main_frame.h"

void CMainFrame::ReportLastUpgrade() {}
