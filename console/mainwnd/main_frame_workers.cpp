// CMainFrame facet: the worker threads of the window.
#include "console/mainwnd/main_frame.h"

bool CMainFrame::StartWorker(WorkerJob job) {
  if (!job || m_workers.IsClosed()) return false;
  // The worker gets copies of what it may use: never the window itself.
  return m_workers.Start([backend = m_backend, window = Handle(), job = std::move(job)] { job(backend, window); });
}
