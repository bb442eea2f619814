// qm-console-peer: one console main window in local engine mode on the X display it is given, joined through the
// window's own join command (the dialog filled as a user would), then driven over a unix socket.
//   qm-console-peer <control-socket> <network-id> <token> <member-name>
// Exit 0 after "quit" or SIGTERM (the window's teardown runs), 2 without a local engine, 4 when the window or the
// socket could not be made.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "console/mainwnd/join_dialog.h"
#include "ui/ui_fonts.h"
#include "tests/support/consoles/console_peer.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerm(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &c, 1);
}

// Typed into the dialog's three edits as a user would, then OK.
bool FillJoinDialog(CJoinDialog& dialog, const QString& token, const QString& network, const QString& name) {
  auto* tokenEdit = qobject_cast<QLineEdit*>(dialog.Item(kJoinTokenEdit));
  auto* networkEdit = qobject_cast<QLineEdit*>(dialog.Item(kJoinNetworkEdit));
  auto* nameEdit = qobject_cast<QLineEdit*>(dialog.Item(kJoinNameEdit));
  if (!tokenEdit || !networkEdit || !nameEdit) return false;
  tokenEdit->setText(token);
  networkEdit->setText(network);
  nameEdit->setText(name);
  return true;
}

// One command per connection: the first line in, one answer line out, then the connection closes.
void Serve(QLocalServer& server, qmpeer::PeerContext& peer) {
  QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, &peer] {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, &peer] {
        if (buffer->endsWith('\n')) return;  // the command is already running
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf('\n');
        if (end < 0) return;
        buffer->truncate(end);
        buffer->append('\n');
        const QString line = QString::fromUtf8(buffer->constData(), end);
        QPointer<QLocalSocket> guard(socket);
        qmpeer::Reply reply([guard](const QString& answer) {
          if (!guard) return;
          guard->write(answer.toUtf8() + '\n');
          guard->flush();
          guard->disconnectFromServer();
        });
        std::printf("command: %s\n", line.toUtf8().constData());
        std::fflush(stdout);
        qmpeer::Dispatch(peer, line.split('\t'), reply);
      });
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qm-console-peer control-socket network-id token member-name\n");
    return 64;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 0);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Quelmora"));
  InstallFontSubstitutions();
  const QString control = QString::fromLocal8Bit(argv[1]);
  const QString network = QString::fromUtf8(argv[2]);
  const QString token = QString::fromUtf8(argv[3]);
  const QString name = QString::fromUtf8(argv[4]);

  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return 4;
  std::signal(SIGTERM, OnTerm);
  std::signal(SIGINT, OnTerm);
  QSocketNotifier term(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&term, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });

  qmpeer::PeerContext peer;
  peer.app = &app;
  peer.name = name;
  peer.networkId = network;
  peer.dir = QFileInfo(control).absolutePath();

  MainFrameOptions options;
  options.prompter = &peer.prompter;
  options.shell = &peer.shell;
  options.runJoinDialog = [token, network, name](CJoinDialog& dialog) {
    if (!dialog.OnInitDialog() || !FillJoinDialog(dialog, token, network, name)) return -1;
    dialog.OnOK();
    return dialog.result();
  };
  qmpeer::RunSetupHooks(options, peer);

  int rc = 0;
  {
    CMainFrame frame(std::move(options));
    if (!frame.Create(QStringLiteral("Quelmora"), 0, 0, 1200, 780)) return 4;
    peer.frame = &frame;
    qmpeer::RecordPostedLines(peer);
    frame.show();
    std::printf("log: %s\n", frame.LogText().toUtf8().constData());
    std::fflush(stdout);
    if (frame.m_backend->IsServiceMode() || !frame.m_backend->HasBackend()) return 2;
    frame.OnJoinNetwork();

    QLocalServer server;
    QLocalServer::removeServer(control);
    if (!server.listen(control)) {
      std::fprintf(stderr, "cannot listen on %s: %s\n", argv[1], server.errorString().toUtf8().constData());
      return 4;
    }
    Serve(server, peer);
    std::printf("ready: %s\n", argv[1]);
    std::fflush(stdout);
    rc = app.exec();
    server.close();
    std::printf("log: %s\n", frame.LogText().toUtf8().constData());
    std::fflush(stdout);
    peer.frame = nullptr;
  }
  return rc;
}
