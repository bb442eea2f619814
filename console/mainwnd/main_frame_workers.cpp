// CMainFrame facet: the worker threads of the window and the update check that runs on one.
#include "console/mainwnd/main_frame.h"
#include "console/update/update_worker.h"

bool CMainFrame::StartWorker(WorkerJob job) {
  if (!job || m_workers.IsClosed()) return false;
  // The worker gets copies of what it may use: never the window itself.
  return m_workers.Start([backend = m_backend, window = Handle(), job = std::move(job)] { job(backend, window); });
}

void CMainFrame::StartUpdateCheck(bool manual, bool download) {
  if (m_updateCheckRunning) return;
  auto request = std::make_unique<UpdateRequest>();
  request->window = Handle();
  request->userRequested = manual;
  request->download = download;
  const WindowHandle window = Handle();
  request->post = [window](std::unique_ptr<UpdateResult> result) {
    // A window gone by now frees the result with the failed post.
    PostAppMessage(window, WM_APP_UPDATE_RESULT, 0, std::move(result));
  };
  UpdateRequest* raw = request.release();
  const bool started = StartWorker([raw](std::shared_ptr<ServiceBackend>, WindowHandle) { UpdateWorker(raw); });
  if (!started) {
    delete raw;
    return;
  }
  m_updateCheckRunning = true;
}

void CMainFrame::OnUpdateResult(AppEvent& event) {
  std::unique_ptr<UpdateResult> result = event.TakePayload<UpdateResult>();
  m_updateCheckRunning = false;
  if (!result) return;
  if (!result->ok) return;
  if (result->available) {
    m_pendingVersion = QString::fromStdString(result->latest);
  }
}
