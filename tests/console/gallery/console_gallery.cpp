// Renders every console window in the states people look at into PNGs, in the theme and at the DPI of this run
// (QUELMORA_GALLERY_THEME=dark|light, QT_FONT_DPI): the main window's four pages with many members, Chinese and
// over-long names, with no network and with an update waiting; the join dialog, the tray menu, the file-share
// window, the NAS form, the desk code dialog and viewer, the conference window with its emoji panel and picture
// viewer; the main window also at the least size it takes. Names: <folder>/<window>-<state>-<theme>-<dpi>.png.
#include <stdlib.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "conference/window/conf_main_frame.h"
#include "conference/window/conf_prompter.h"
#include "conference/window/conf_wnd.h"
#include "conference/window/emoji_panel.h"
#include "conference/window/image_viewer.h"
#include "console/fileshare/file_share_wnd.h"
#include "console/mainwnd/join_dialog.h"
#include "console/mainwnd/main_frame.h"
#include "console/mainwnd/tray_icon.h"
#include "console/mainwnd/window_placement.h"
#include "console/nas/nas_create_wnd.h"
#include "console/update/update_worker.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"
#include "desk/desk_code.h"
#include "desk/desk_server.h"
#include "desk/window/desk_code_dialog.h"
#include "desk/window/desk_view.h"
#include "engine/json/json_value.h"
#include "tests/console/mainwnd/recording_tray.h"
#include "tests/support/desk/desk_loopback_server.h"
#include "tests/support/desk/desk_test_doubles.h"
#include "tests/support/gui/gallery_main.h"
#include "tests/support/gui/side_window_fakes.h"
#include "tests/support/service/fake_service.h"

namespace fs = std::filesystem;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Set in main before the first picture; every file name is built from them.
QString g_out, g_suffix;
// A failure is counted and the run goes on, so one bad window does not cost the other pictures.
// Any count above zero turns into exit code 1.
int g_failures = 0;

// Builds <folder>/<name>-<theme>-<dpi>.png, for example nas-create-dark-96.png. A null image
// counts as a failure just as an unwritable file does.
void Save(const QImage& image, const QString& name) {
  const QString path = QStringLiteral("%1/%2-%3.png").arg(g_out, name, g_suffix);
  if (image.isNull() || !image.save(path)) {
    std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    ++g_failures;
    return;
  }
  std::printf("%s\n", qPrintable(path));
}

// Runs the event loop for this long instead of merely sleeping, so posted messages, timers and
// repaints are done before a picture is taken.
void Settle(int ms = 50) { QTest::qWait(ms); }

// The document goes in as a string, not as a nested object: it is JSON inside JSON, and SetString
// does the escaping.
std::string StatusReply(const std::string& document) {
  qm::JsonValue reply;
  reply.SetBool("ok", true);
  reply.SetString("status", document);
  return reply.Dump();
}

// A joined network with many members: Chinese, long and nameless names, every link state.
std::string BusyStatus() {
  const char* names[] = {"财务部-王晓明的笔记本电脑", "DESKTOP-LAB01", "研发中心 · 服务器 03", "",
                         "a-really-long-hostname-for-the-build-machine-in-the-basement", "会议室大屏",
                         "<b>not bold</b>", "张三的家用电脑 & 李四", "STUDIO-PC", "测试机"};
  std::string members;
  for (int i = 0; i < 26; ++i) {
    char address[16], ip[24];
    // Ten hex digits, from 1a2b3c4d00 for the first member to 1a2b3c4d19 for the last.
    std::snprintf(address, sizeof address, "%010llx", 0x1a2b3c4d00ULL + i);
    std::snprintf(ip, sizeof ip, "10.147.20.%d", 10 + i);
    qm::JsonValue m;
    // Ten names serve 26 members; from the eleventh on the index is appended to keep them apart.
    // Only member 3 is truly nameless, as 13 and 23 become "-13" and "-23".
    m.SetString("name", std::string(names[i % 10]) + (i >= 10 ? "-" + std::to_string(i) : ""));
    m.SetString("address", address);
    m.SetString("ip", ip);
    // The three link flags use different divisors, so their combinations vary: member 3 is offline
    // but connected, member 2 online but not connected, member 23 neither.
    m.SetBool("online", i % 5 != 3);
    m.SetBool("connected", i % 7 != 2);
    m.SetBool("relay", i % 4 == 1);
    m.SetNumber("rtt", 3 + i * 17);
    // Doubling covers the whole range of size units: sent from 16 bytes to 512 MiB, received from
    // 768 bytes to 24 GiB. The shifts need 64 bits, as the last received one is by 33.
    m.SetNumber("txBytes", int64_t(1) << (i + 4));
    m.SetNumber("rxBytes", int64_t(3) << (i + 8));
    m.SetString("platform", i % 3 == 0 ? "windows" : i % 3 == 1 ? "linux" : "mac");
    members += (i ? "," : "") + m.Dump();
  }
  // Three networks with different gaps: one complete, one authorized but with its tunnel off and
  // no members, and one still requesting its configuration, which has neither an address nor a
  // subnet.
  return R"({"address":"d41408d459","displayName":"研发部-张伟的工作站（二楼东侧）","networks":[)"
         R"({"id":"8056c2e21c00d001","name":"总部研发网络（上海）· 2026 年度项目组","ip":"10.147.20.2",)"
         R"("subnet":"10.147.20.0/24","status":"authorized","tun":true,"allowLan":true,)"
         R"("txBytes":123456789,"rxBytes":987654321,"members":[)" +
         members +
         R"(]},{"id":"8056c2e21c00d002","name":"家里","ip":"10.147.21.5","subnet":"10.147.21.0/24",)"
         R"("status":"authorized","tun":false,"members":[]},)"
         R"({"id":"8056c2e21c00d003","name":"等待授权的网络","status":"REQUESTING_CONFIGURATION","members":[]}]})";
}

// One main window with folders, settings and a scripted service of its own. The constructor sets
// up the surroundings first and the window last; the destructor goes the other way.
class MainWindowRun {
 public:
  MainWindowRun(const fs::path& root, const std::string& status, bool smallest) {
    for (const char* sub : {"appdata", "local", "programdata", "state", "tmp"}) fs::create_directories(root / sub);
    // These variables belong to the whole process, so each run replaces those of the one before,
    // and the windows rendered after the last run still see its folders. They must be set before
    // the window is built and starts to look for its files.
    setenv("QUELMORA_APPDATA", (root / "appdata").c_str(), 1);
    setenv("QUELMORA_LOCALAPPDATA", (root / "local").c_str(), 1);
    setenv("QUELMORA_PROGRAMDATA", (root / "programdata").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    std::ofstream(root / "tmp" / "qm_demo.flag") << "";
    // The main window takes its theme from its settings file.
    fs::create_directories(root / "appdata" / "Quelmora");
    std::ofstream(root / "appdata" / "Quelmora" / "desktop-settings.txt")
        << (LightTheme ? "theme=light\r\n" : "theme=dark\r\n");
    const std::string socket = (root / "service.sock").string();
    setenv("QUELMORA_SERVICE_SOCKET", socket.c_str(), 1);
    // Keeps requests to the controller on this machine.
    setenv("QUELMORA_CONTROLLER_URL", "http://127.0.0.1:1", 1);
    std::string error;
    if (!service.Start(socket, error)) std::fprintf(stderr, "fake service: %s\n", error.c_str());
    // The replies are scripted before the window exists, so its first request already finds one.
    // Only the status differs between runs.
    service.Script("hello", qmtest::ServiceAction::Reply(R"({"ok":true,"address":"d41408d459"})"));
    service.Script("status", qmtest::ServiceAction::Reply(StatusReply(status)));
    service.Script("config", qmtest::ServiceAction::Reply(R"({"ok":true,"deviceName":"研发部-张伟的工作站"})"));
    service.Script("logs", qmtest::ServiceAction::Reply(R"({"ok":true,"lines":"[]","seq":0})"));

    MainFrameOptions options;
    options.prompter = &prompter;
    options.tray = &tray;
    options.deskServer.bindAddress = "127.0.0.1";
    // Port 0 lets the system pick a free one, so a console already running here does not get in
    // the way. No firewall rule is added either.
    options.deskServer.port = 0;
    options.deskServer.addFirewallRule = false;
    options.workerTeardownBoundMs = 200;
    options.nasFirewallRule = false;
    options.nasBindAddress = "127.0.0.1";
    options.nasPort = 0;
    // The options point at the prompter and the tray of this object, which are declared before the
    // frame and so outlive it.
    frame = std::make_unique<CMainFrame>(options);
    frame->setAttribute(Qt::WA_DontShowOnScreen);
    frame->Create();
    // The size a user gets: the start's 1200 x 780, grown to the least size the window allows on a
    // 1920 x 1080 screen (at 144 DPI that is larger); or the least size the window takes at all.
    int minWidth = 0, minHeight = 0;
    MinimumTrackSize(Rect(0, 0, 1920, 1040), minWidth, minHeight);
    if (smallest) MinimumTrackSize(std::nullopt, minWidth, minHeight);
    // The normal size only grows: a least width of 1000 would give 1200, one of 1400 would give
    // 1400. The smallest run takes the limits as they are.
    frame->resize(smallest ? minWidth : std::max(1200, minWidth), smallest ? minHeight : std::max(780, minHeight));
    frame->show();
    frame->RefreshStatus();
    // Gives the window time to take in the scripted status before anything is drawn.
    Settle();
  }
  ~MainWindowRun() {
    // The window goes while the service still runs, so it never has to deal with a service that
    // stopped under it.
    frame.reset();
    service.Stop();
  }

  RecordingPrompter prompter;
  RecordingTray tray;
  qmtest::FakeService service;
  std::unique_ptr<CMainFrame> frame;
};

// The state names both the run's folder and its pictures, so it must differ from call to call; a
// repeated one would overwrite the earlier files.
void RenderMainWindow(const fs::path& root, const char* state, const std::string& status, bool updatePending,
                      bool smallest = false) {
  MainWindowRun run(root / state, status, smallest);
  CMainFrame& f = *run.frame;
  if (updatePending) {
    // A check that found a newer version, as the update worker reports it.
    auto result = std::make_unique<UpdateResult>();
    result->ok = true;
    result->available = true;
    result->latest = "2.4.0";
    // The message takes over the result; it is delivered while Settle runs the event loop.
    PostAppMessage(f.Handle(), WM_APP_UPDATE_RESULT, 0, std::move(result));
    Settle();
  }
  for (int i = 0; i < 30; ++i)
    f.AppendLog(i % 3 ? U("[信息] 成员 财务部-王晓明的笔记本电脑 已上线，直连 10.147.20.%1").arg(i)
                      : U("[警告] 连接中继服务器超时，正在重试（第 %1 次），这一行故意写得很长以便观察日志框的横向显示效果").arg(i),
                false);
  // Shows the look of a selected row. The run without networks has no third row, hence the check.
  if (f.m_memberList.GetItemCount() > 2) f.m_memberList.SetSelectedItem(2);
  const QString base = QStringLiteral("%1/main-%2-%3").arg(g_out, QString::fromLatin1(state), g_suffix);
  // Writes one picture per page, <base>-0.png to <base>-3.png, and a text file of rectangles next
  // to them.
  f.RunScreenshotMode(base);
  for (int page = 0; page < 4; ++page) {
    const QString path = QStringLiteral("%1-%2.png").arg(base).arg(page);
    // The pages are written inside the call above, past Save, so their presence is checked here
    // and missing ones are counted.
    if (!QFile::exists(path)) ++g_failures;
    else std::printf("%s\n", qPrintable(path));
  }
  // Only pictures are to remain in the output folder.
  QFile::remove(base + QStringLiteral("-rects.txt"));

  // The tray menu as the running console would pop it.
  if (std::string(state) == "busy") {
    // Done for one state only, because the names of these two pictures do not contain the state.
    QMenu menu(&f);
    FillTrayMenu(menu, f.BuildTrayMenu());
    menu.setAttribute(Qt::WA_DontShowOnScreen);
    menu.adjustSize();
    // Shown with show(), which returns at once; exec() would wait for a choice that nobody makes.
    // As nothing pops the menu up at a position, its size is fitted by hand first.
    menu.show();
    Settle();
    Save(menu.grab().toImage(), QStringLiteral("tray-menu"));
    menu.hide();

    CJoinDialog join(&f, QStringLiteral("tok-9f8e7d6c5b4a"), QStringLiteral("8056c2e21c00d001"), &run.prompter);
    // Called by hand because the dialog is shown without its modal loop; it has to be filled
    // before it is shown.
    join.OnInitDialog();
    join.setAttribute(Qt::WA_DontShowOnScreen);
    join.show();
    Settle();
    Save(join.grab().toImage(), QStringLiteral("join-dialog"));
  }
}

// Serves the file-share window and the NAS form alike. A send succeeds at once, but its result is
// still posted, so the window gets it from the event loop like any other.
class SideHost : public FileShareHost, public NasHost {
 public:
  QWidget* HostWindow() override { return &window; }
  bool StartFileSend(const QString&, const QString&, const FileSendResult& result, WindowHandle reply) override {
    auto done = std::make_unique<FileSendResult>(result);
    done->ok = true;
    PostAppMessage(reply, WM_APP_FILE_SENT, 0, std::move(done));
    return true;
  }
  void SetNasRunning(bool, const QString&, const QString&, const QString&) override {}
  QString NasUrl() override { return QStringLiteral("http://127.0.0.1:9750/"); }
  QWidget window;
};

void RenderSideWindows(const fs::path& root) {
  const fs::path received = root / "received";
  fs::create_directories(received);
  const char* names[] = {"会议纪要-第三季度.docx", "<b>not bold<b> & more.txt", "photo_2026-12-24.jpg",
                         "a very long file name that will not fit into the first column of the list.zip"};
  // Each file is seven times the size of the one before, 900, 6300, 44100 and 308700 bytes, so the
  // size column shows different magnitudes.
  int size = 900;
  for (const char* name : names) {
    std::ofstream(received / name) << std::string(static_cast<size_t>(size), 'x');
    size *= 7;
  }
  SideHost host;
  host.window.setAttribute(Qt::WA_DontShowOnScreen);
  host.window.setGeometry(0, 0, 1200, 780);
  // Shown first, since the windows below are opened relative to it.
  host.window.show();
  RecordingPrompter prompter;
  RecordingShell shell;

  // Variant 0 is the busy window with nine members, more than its member box can show at once;
  // variant 1 has no members and another folder.
  for (int variant = 0; variant < 2; ++variant) {
    CFileShareWnd share(&prompter, &shell);
    share.setAttribute(Qt::WA_DontShowOnScreen);
    std::vector<ShareMember> members;
    const int count = variant == 0 ? 9 : 0;
    // Members 1 and 2 have special labels, one too long for its row and one that looks like markup
    // and must appear literally.
    for (int i = 0; i < count; ++i)
      members.push_back({QString::number(0x1a2b3c4d00 + i, 16),
                         QStringLiteral("%1 · 10.147.17.%2")
                             .arg(i == 1   ? U("财务部-王晓明的笔记本电脑（备用机，三楼）")
                                  : i == 2 ? U("<i>办公室电脑</i>")
                                           : U("成员-%1").arg(i))
                             .arg(20 + i)});
    share.CreateShareWindow(&host, QString::fromStdString((variant == 0 ? received : root / "empty").string()),
                            members);
    if (variant == 0) {
      // The longest name is chosen, so the picture shows how the file box copes with a path that
      // does not fit.
      prompter.nextFile = QString::fromStdString((received / names[3]).string());
      share.OnChooseFile();
      // The rows are added directly, without a send, to show both outcomes at once.
      share.AddHistoryRow(U("成员-0"), U("报告.pdf"), U("已发送"));
      share.AddHistoryRow(U("<i>办公室电脑</i>"), U("setup.tar.gz"), U("失败"));
      share.ReceivedList()->setCurrentItem(share.ReceivedList()->topLevelItem(1));
    }
    Settle();
    Save(share.grab().toImage(), variant == 0 ? QStringLiteral("fileshare-busy") : QStringLiteral("fileshare-empty"));
  }

  CNasCreateWnd nas(&prompter, &shell);
  nas.setAttribute(Qt::WA_DontShowOnScreen);
  nas.Open(&host, QString::fromStdString(received.string()), U("研发部共享盘"));
  Settle();
  Save(nas.grab().toImage(), QStringLiteral("nas-create"));
}

// A plain widget with a window handle. The handle is released in the destructor's body, while the
// widget is still complete.
class Owner : public QWidget {
 public:
  ~Owner() override { handle.Release(); }
  ScopedWindowHandle handle{this};
};

// Has the view paint itself into an image of exactly its own size.
QImage RenderDesk(CDeskView& v) {
  QImage image(v.width(), v.height(), QImage::Format_ARGB32_Premultiplied);
  // A new image holds undefined pixels, so it is cleared before the view paints; whatever the view
  // leaves out then shows as transparent.
  image.fill(0);
  QPainter p(&image);
  v.Paint(p, Rect(0, 0, v.width(), v.height()));
  return image;
}

void RenderDesk() {
  // No owner, and a callback that does nothing, as the dialog is only drawn and never confirmed.
  CDeskCodeDialog dialog(nullptr, U("财务部-王晓明的笔记本电脑（备用机，三楼）· 10.147.20.11"),
                         [](QWidget*, const QString&, const QString&) {});
  dialog.OnInitDialog();
  dialog.setAttribute(Qt::WA_DontShowOnScreen);
  dialog.show();
  Settle();
  Save(dialog.grab().toImage(), QStringLiteral("desk-code"));

  auto scene = std::make_shared<qmtest::DeskScene>();
  scene->Fill(1920, 1080, 0x00305070u);
  // One quarter in another colour makes a flipped, shifted or wrongly scaled picture stand out.
  scene->FillRect(0, 0, 960, 540, 0x00E04030u);
  auto log = std::make_shared<qmtest::InjectionLog>();
  qm::DeskServerSettings settings = qmtest::LoopbackDeskSettings(scene, log);
  auto server = std::make_unique<qm::DeskServer>(std::move(settings));
  server->Start();
  // The port is known only some time after Start(), and the viewer's settings below need it.
  if (!QTest::qWaitFor([&] { return server->BoundPort() != 0; }, 3000)) ++g_failures;
  const QString code = QString::fromStdString(qm::LoadDeskCode());
  Owner owner;
  owner.setAttribute(Qt::WA_DontShowOnScreen);
  owner.resize(900, 560);
  owner.show();
  qm::DeskViewerSettings link;
  link.port = server->BoundPort();
  // Declared after the owner and the server, so it is destroyed before both.
  CDeskView view(link);
  view.Create(&owner);
  view.setGeometry(0, 0, 900, 560);
  view.show();
  Settle();
  // Taken before connecting, for the look without a picture.
  Save(RenderDesk(view), QStringLiteral("desk-idle"));
  QString why;
  if (view.Connect(QStringLiteral("127.0.0.1"), code, U("财务部-王晓明的笔记本电脑"), why)) {
    // The first picture arrives over the connection some time after Connect has returned; the
    // short wait after it leaves time for more of the picture to come in.
    if (!QTest::qWaitFor([&] { return view.hasPicture(); }, 5000)) ++g_failures;
    Settle(200);
    Save(RenderDesk(view), QStringLiteral("desk-picture"));
  } else {
    std::fprintf(stderr, "desk viewer: %s\n", qPrintable(why));
    ++g_failures;
  }
  // The viewer hangs up before the server stops, so it does not see a broken connection.
  view.Disconnect(QString());
  server->Stop();
}

// Answers the conference window's questions with fixed values. Every address counts as a member,
// so the participants are not turned away for that. It must outlive the windows it is given to, as
// they hold a pointer to it.
class ConfFrame : public ConfMainFrame {
 public:
  explicit ConfFrame(QString receiveDir, QString node = QStringLiteral("d41408d459"))
      : receive(std::move(receiveDir)), node(std::move(node)) {}
  WindowHandle ConfMainHandle() const override { return owner.handle.Get(); }
  QString CurrentNetworkId() const override { return QStringLiteral("8056c2e21c00d001"); }
  QString ReceiveDir() const override { return receive; }
  bool BroadcastLine(const QString&, const QString&) override { return true; }
  void AppendLog(const QString&) override {}
  void ShowMainWindow(bool) override {}
  QRect MainGeometry() const override { return QRect(); }
  bool IsMember(const std::string&, const std::string&) override { return true; }
  QString NodeAddress() const override { return node; }
  QString AddressForIp(const QString&) const override { return QString(); }
  QString PlatformForIp(const QString&) const override { return QString(); }
  QString FindAvatarFile(const QString&) const override { return QString(); }
  QString receive, node;
  Owner owner;
};

// Answers without opening a box, which would stop the run until someone closed it. An empty file
// name stands for a cancelled choice.
class QuietConfPrompter : public ConfPrompter {
 public:
  bool AskYesNo(QWidget*, const QString&, const QString&) override { return true; }
  void Message(QWidget*, const QString&, const QString&, Icon) override {}
  QString OpenFile(QWidget*, const QString&) override { return QString(); }
};

void RenderConference(const fs::path& root) {
  ConfFrame frame(QString::fromStdString((root / "received").string()));
  QuietConfPrompter prompter;
  ConfWndOptions o;
  o.host.bindAddress = "127.0.0.1";
  // The system picks the port; the participants read it back from the host further down.
  o.host.port = 0;
  o.host.allowLoopback = true;
  o.host.membersPerAddress = qmconf::kMaxMemberId;  // the participants all join from loopback
  // Without audio and camera the run needs no devices.
  o.host.useAudio = false;
  o.host.useCamera = false;
  o.client.useAudio = false;
  auto w = std::make_unique<CConfWnd>(&prompter, o);
  w->setAttribute(Qt::WA_DontShowOnScreen);
  if (!w->StartAsHost(&frame, QStringLiteral("4821"), U("研发部-张伟的工作站（二楼东侧）"))) {
    std::fprintf(stderr, "conference host did not start\n");
    ++g_failures;
    // The later pictures all need a running host, so the rest is given up and the run counts as
    // failed.
    return;
  }
  Settle(300);
  Save(w->RenderToImage(), QStringLiteral("conf-empty"));
  w->AddTextRow(U("财务部-王晓明的笔记本电脑"), U("大家好，这是一条比较长的消息，用来看看气泡换行是不是正常，再长一点再长一点。"), false);
  w->AddTextRow(U("研发部-张伟"), U("收到 👍 马上开始"), true);
  w->AddNoticeRow(U("会议成员 STUDIO-PC 加入了会议"));
  QImage picture(640, 360, QImage::Format_RGB32);
  picture.fill(QColor(0x30, 0x50, 0x70));
  {
    // The inner block ends the painter before the image is read again for encoding.
    QPainter p(&picture);
    p.fillRect(0, 0, 320, 180, QColor(0xE0, 0x40, 0x30));
  }
  QByteArray jpeg;
  {
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPG");
  }
  w->AddOwnPictureRow(std::vector<uint8_t>(jpeg.begin(), jpeg.end()), 640, 360);
  // The stream closes within the statement, so the file has its full 123456 bytes when the row
  // below is made from it.
  std::ofstream(root / "报告-2026.pdf") << std::string(123456, 'x');
  w->AddOwnFileRow(QString::fromStdString((root / "报告-2026.pdf").string()));
  // Stays unsent, to show the input box with text in it.
  w->Edit()->insertPlainText(U("正在输入的消息"));
  Settle(700);
  Save(w->RenderToImage(), QStringLiteral("conf-chat"));

  // Many participants with long names, seen by the host and by one of them.
  std::vector<std::unique_ptr<ConfFrame>> frames;
  // Declared after the frames, so the windows are destroyed before the frames they point to.
  std::vector<std::unique_ptr<CConfWnd>> members;
  const char* names[] = {"财务部-王晓明的笔记本电脑（备用机，三楼）", "DESKTOP-LAB01", "会议室大屏", "<b>not bold</b>",
                         "a-really-long-hostname-for-the-build-machine", "张三", "测试机-07"};
  ConfWndOptions mo = o;
  mo.client.port = w->Host().BoundPort();
  mo.client.handshakeTimeoutMs = 2000;
  for (int i = 0; i < 7; ++i) {
    // Each frame is allocated on its own, so its address stays valid when the vector grows. The
    // node addresses differ, aa00000000 to aa00000006, so the participants are distinct.
    frames.push_back(std::make_unique<ConfFrame>(frame.receive, QStringLiteral("aa0000000%1").arg(i)));
    auto m = std::make_unique<CConfWnd>(&prompter, mo);
    m->setAttribute(Qt::WA_DontShowOnScreen);
    // The code must be the one the host was started with. A window that fails to join is dropped,
    // and the wait below then falls short of its count and records the failure.
    if (m->JoinAsMember(frames.back().get(), QStringLiteral("4821"), QStringLiteral("127.0.0.1"),
                        U("研发部-张伟的工作站（二楼东侧）"), U(names[i]), QStringLiteral("d41408d459")))
      members.push_back(std::move(m));
  }
  // Seven participants and the host make eight.
  if (!QTest::qWaitFor([&] { return w->Members().size() == 8; }, 8000)) ++g_failures;
  Settle(700);
  w->RefreshMembers();
  Save(w->RenderToImage(), QStringLiteral("conf-many"));
  if (!members.empty()) {
    members[0]->RefreshMembers();
    Save(members[0]->RenderToImage(), QStringLiteral("conf-member"));
  }
  // The participants leave while the host still runs, and the wait lets it notice.
  members.clear();
  Settle(100);

  CEmojiPanel& panel = TheEmojiPanel();
  panel.setAttribute(Qt::WA_DontShowOnScreen);
  // Set before the panel is shown, so the picture includes the look of an entry under the pointer.
  panel.m_hover = 9;
  ShowEmojiPanel(QPoint(300, 600), [](const QString&) {});
  Settle();
  Save(panel.grab().toImage(), QStringLiteral("conf-emoji"));
  // The panel is shared and not owned here, so it is hidden and left in place.
  panel.hide();

  CImageViewer viewer;
  viewer.setAttribute(Qt::WA_DontShowOnScreen);
  OpenImageViewer(&viewer, picture, 640, 360, U("财务部-王晓明的笔记本电脑 的图片"));
  Settle();
  Save(viewer.grab().toImage(), QStringLiteral("conf-picture"));
  viewer.hide();
  // Ends the conference before its window is destroyed and gives the event loop time to finish the
  // shutdown.
  w->EndConference(QString(), false);
  Settle(100);
}

}  // namespace

int main(int argc, char** argv) {
  return qmtest::RunGallery(argc, argv, "console-gallery <folder>", [](const QString& folder) {
    // Comes before everything else, as the windows are sized by it and the file names carry it.
    SetScreenDpi(SystemScreenDpi());
    const char* theme = getenv("QUELMORA_GALLERY_THEME");
    // Only the exact word "light" selects the light theme; an unset or different value means dark.
    const bool light = theme && std::string(theme) == "light";
    LightTheme = light ? 1 : 0;
    // The conference has a flag of its own with the opposite sense, so the two must be changed
    // together.
    ConfDarkTheme = light ? 0 : 1;
    g_out = folder;
    g_suffix = QStringLiteral("%1-%2").arg(light ? "light" : "dark").arg(ScreenDpi());

    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/qm-gallery-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) return 1;
    const fs::path root(made);
    RenderMainWindow(root, "busy", BusyStatus(), false);
    RenderMainWindow(root, "empty", R"({"address":"d41408d459","networks":[]})", true);
    RenderMainWindow(root, "smallest", BusyStatus(), false, true);
    // Also creates the "received" folder, which the conference afterwards names as its receive
    // folder.
    RenderSideWindows(root);
    RenderDesk();
    RenderConference(root);
    std::error_code ec;
    // With an error code the call does not throw, so leftovers in the temporary folder cannot fail
    // a run whose pictures are complete.
    fs::remove_all(root, ec);
    return g_failures == 0 ? 0 : 1;
  });
}
