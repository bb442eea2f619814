// A console main window in a network namespace for the end-to-end test: local engine mode, a join on a worker
// through the window's worker set, then ticks until the expected member shows online; the window is rendered to a
// PNG and its rows printed. Exit 0 when the member showed, 2 without a local engine, 3 when it never showed.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <cstdio>
#include <cstdlib>

#include "console/mainwnd/main_frame.h"
#include "ui/text_helpers.h"
#include "ui/ui_fonts.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: mainwnd-peer network token name out.png peer-address\n");
    return 64;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QApplication app(argc, argv);
  InstallFontSubstitutions();
  const QString network = QString::fromUtf8(argv[1]);
  const QString token = QString::fromUtf8(argv[2]);
  const QString name = QString::fromUtf8(argv[3]);
  const QString out = QString::fromUtf8(argv[4]);
  const QString peer = QString::fromUtf8(argv[5]);

  int rc = 3;
  {
    CMainFrame frame;
    if (!frame.Create(QStringLiteral("Quelmora"), 0, 0, 1200, 780)) return 4;
    frame.setAttribute(Qt::WA_DontShowOnScreen);
    frame.show();
    std::printf("log: %s\n", frame.LogText().toUtf8().constData());
    if (frame.m_backend->IsServiceMode() || !frame.m_backend->HasBackend()) return 2;

    frame.m_backend->SetToken(token);
    frame.StartWorker([network, name](std::shared_ptr<ServiceBackend> backend, WindowHandle window) {
      const int code = backend->Join(network, name);
      auto line = std::make_unique<QString>(code == 0 ? QStringLiteral("加入网络成功")
                                                      : QStringLiteral("加入网络失败：") + backend->LastError());
      PostAppMessage(window, WM_APP_LOG_LINE, code == 0 ? 1 : 3, std::move(line));
    });

    QElapsedTimer clock;
    clock.start();
    auto peerOnline = [&] {
      for (int row = 0; row < frame.m_memberList.GetItemCount(); ++row) {
        if (frame.m_memberList.GetItemText(row, 1) == peer && frame.m_memberList.GetItemText(row, 3) != "离线" &&
            !frame.m_memberList.GetItemText(row, 2).isEmpty())
          return true;
      }
      return false;
    };
    while (clock.elapsed() < 45000 && !peerOnline()) app.processEvents(QEventLoop::AllEvents, 100);
    // A few more ticks so the link and its latency settle before the picture.
    if (peerOnline()) {
      QElapsedTimer settle;
      settle.start();
      while (settle.elapsed() < 4000) app.processEvents(QEventLoop::AllEvents, 100);
      rc = 0;
    }
    frame.ShowPage(mainwnd::kPageNetwork);
    app.processEvents();
    frame.grab().toImage().save(out, "PNG");
    std::printf("status: %s\n", frame.m_statusJson.toUtf8().constData());
    for (int row = 0; row < frame.m_memberList.GetItemCount(); ++row) {
      std::printf("row:");
      for (int c = 0; c < 6; ++c) std::printf("\t%s", frame.m_memberList.GetItemText(row, c).toUtf8().constData());
      std::printf("\n");
    }
    for (int i = 0; i < frame.m_networkList.GetCount(); ++i)
      std::printf("network: %s\n", frame.m_networkList.GetText(i).replace(QChar(0x1F), '|').toUtf8().constData());
    std::printf("log: %s\n", frame.LogText().toUtf8().constData());
    std::fflush(stdout);
  }
  return rc;
}
