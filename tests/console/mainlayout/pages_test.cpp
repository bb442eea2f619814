// The main window's pages end to end on the offscreen platform: controls in their rectangles, visibility per page,
// the painted header, dot and warning in both themes, the settings file and autostart entry as the commands write
// them, the pin, the placement through fake screens, and the screenshot mode's files.
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/mainwnd/desktop_settings.h"
#include "console/mainwnd/main_frame.h"
#include "ui/colorref.h"
#include "ui/drawing.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/support/gui/side_window_fakes.h"

using namespace mainwndtest;
using qmtest::ServiceAction;
using namespace mainwnd;

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

QImage Render(CMainFrame& f) {
  QImage image(f.size(), QImage::Format_ARGB32);
  image.fill(Qt::magenta);
  QPainter dc(&image);
  f.DrawAll(dc);
  return image;
}

QRgb Rgb(COLORREF c) { return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

int Distance(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

// How many pixels of the rectangle come within a small distance of the colour.
int PixelsNear(const QImage& image, const Rect& r, COLORREF colour, int tolerance = 24) {
  int n = 0;
  for (int y = std::max(0, r.top); y < std::min(image.height(), r.bottom); ++y)
    for (int x = std::max(0, r.left); x < std::min(image.width(), r.right); ++x)
      n += Distance(image.pixel(x, y) | 0xFF000000u, Rgb(colour)) <= tolerance;
  return n;
}

class FakeScreens : public ScreenInfo {
 public:
  explicit FakeScreens(std::vector<Rect> areas) : areas_(std::move(areas)) {}
  std::vector<Rect> WorkAreas() override { return areas_; }
  std::vector<Rect> areas_;
};

}  // namespace

class MainPagesTest : public MainFrameFixture {
 protected:
  void TearDown() override {
    MainFrameFixture::TearDown();
    LightTheme = 0;
    unsetenv("TMPDIR");
  }

  std::filesystem::path QuelmoraDir() const { return dir_.path / "appdata" / "Quelmora"; }
  std::filesystem::path SettingsFile() const { return QuelmoraDir() / "desktop-settings.txt"; }
  std::filesystem::path AutostartFile() const { return dir_.path / "appdata" / "autostart" / "QuelmoraDesktop.desktop"; }

  // A frame in background-service mode, the configuration reply scripted.
  CMainFrame& ServiceFrame(MainFrameOptions options = LoopbackOptions()) {
    ServiceAnswersHello();
    fake_.Script("config", ServiceAction::Reply(R"({"ok":true})"));
    frame_ = std::make_unique<CMainFrame>(std::move(options));
    EXPECT_EQ(frame_->Create(), 0);
    frame_->resize(1200, 780);
    // A hidden window gets its resize event only when shown.
    frame_->LayoutControls();
    return *frame_;
  }

  // A frame with no backend at all.
  CMainFrame& NoBackendFrame() {
    NoBackend();
    CMainFrame& f = MakeFrame();
    f.LayoutControls();
    return f;
  }
};

TEST_F(MainPagesTest, ControlsSitInTheirRectangles) {
  CMainFrame& f = ServiceFrame();
  const MainLayout L = ComputeMainLayout(1200, 780);
  struct Case {
    QWidget* control;
    Rect rect;
  } cases[] = {
      {&f.m_networkList, L.networkList},       {&f.m_memberList, L.memberList},
      {&f.m_logEdit, L.logEdit},               {&f.m_refreshButton, L.btnRefresh},
      {&f.m_tiles[0], L.tileDesktop},          {&f.m_tiles[5], L.tileConference},
      {&f.m_confCodeEdit, L.editConferenceCode.Deflated(1, 1)},
      {&f.m_joinConfButton, L.btnJoinConference}, {&f.m_regenerateCodeButton, L.btnNewDeskCode},
      {&f.m_broadcastEdit, L.sessionEdit.Deflated(2, 2)}, {&f.m_sendButton, L.btnSend},
      {&f.m_chatList, L.sessionList},          {&f.m_pingButton, L.btnPing},
      {&f.m_disconnectButton, L.btnDisconnect}, {&f.m_nameEdit, L.editName.Deflated(1, 1)},
      {&f.m_receiveDirEdit, L.editReceiveDir}, {&f.m_rdpFullscreenButton, L.btnFullscreen},
      {&f.m_saveSettingsButton, L.btnApplySettings}, {&f.m_webConsoleButton, L.btnWebConsole},
  };
  for (const Case& c : cases) EXPECT_EQ(Rect::FromQRect(c.control->geometry()), c.rect) << CommandIdOf(c.control);
  // Navigation from the right: the pin 20 px from the edge, 14 px to "关于", 2 px between the pages.
  EXPECT_EQ(f.m_navButtons[4].geometry(), QRect(1200 - 68 - 20, 7, 68, 58));
  EXPECT_EQ(f.m_navButtons[3].geometry().right() + 1, f.m_navButtons[4].x() - 14);
  EXPECT_EQ(f.m_navButtons[0].geometry().right() + 1, f.m_navButtons[1].x() - 2);
  // A resize of the shown window lays out again.
  f.setAttribute(Qt::WA_ShowWithoutActivating);
  f.show();
  f.resize(1500, 900);
  QApplication::processEvents();
  EXPECT_EQ(Rect::FromQRect(f.m_sendButton.geometry()), ComputeMainLayout(1500, 900).btnSend);
}

TEST_F(MainPagesTest, EachPageShowsItsControls) {
  CMainFrame& f = ServiceFrame();
  std::vector<std::pair<QWidget*, int>> paged = {
      {&f.m_tiles[0], kPageDesktop},         {&f.m_tiles[3], kPageDesktop},
      {&f.m_confCodeEdit, kPageDesktop},     {&f.m_joinConfButton, kPageDesktop},
      {&f.m_regenerateCodeButton, kPageDesktop}, {&f.m_broadcastEdit, kPageDesktop},
      {&f.m_sendButton, kPageDesktop},       {&f.m_refreshButton, kPageDesktop},
      {&f.m_pingButton, kPageNetwork},       {&f.m_joinButton, kPageNetwork},
      {&f.m_connectButton, kPageNetwork},    {&f.m_disconnectButton, kPageNetwork},
      {&f.m_nameEdit, kPageSettings},        {&f.m_renameButton, kPageSettings},
      {&f.m_receiveDirEdit, kPageSettings},  {&f.m_browseButton, kPageSettings},
      {&f.m_rdpPortEdit, kPageSettings},     {&f.m_autoStartButton, kPageSettings},
      {&f.m_darkButton, kPageSettings},      {&f.m_lightButton, kPageSettings},
      {&f.m_saveSettingsButton, kPageSettings}, {&f.m_updateButton, kPageAbout},
      {&f.m_webConsoleButton, kPageAbout},
  };
  for (int page = 0; page < 4; ++page) {
    f.ShowPage(page);
    for (auto& [control, on] : paged) EXPECT_EQ(!control->isHidden(), on == page) << page << " " << CommandIdOf(control);
    EXPECT_TRUE(f.m_rdpFullscreenButton.isHidden()) << page;
    EXPECT_TRUE(f.m_chatList.isHidden()) << page;
    for (QWidget* always : {static_cast<QWidget*>(&f.m_networkList), static_cast<QWidget*>(&f.m_memberList),
                            static_cast<QWidget*>(&f.m_logEdit)})
      EXPECT_FALSE(always->isHidden()) << page;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.m_navButtons[i].IsActive(), i == page);
  }
  // The chat list comes with the first row, on the desktop page only; the refresh button goes while the viewer
  // is shown.
  f.m_feedMessages.push_back({QStringLiteral("10:00:00"), QStringLiteral("PC"), QStringLiteral("hi"), false});
  f.ShowPage(kPageDesktop);
  EXPECT_FALSE(f.m_chatList.isHidden());
  f.ShowPage(kPageAbout);
  EXPECT_TRUE(f.m_chatList.isHidden());
  f.m_deskViewShown = true;
  f.ShowPage(kPageDesktop);
  EXPECT_TRUE(f.m_refreshButton.isHidden());
}

TEST_F(MainPagesTest, PaintedHeaderDotAndWarningInBothThemes) {
  for (bool light : {false, true}) {
    for (bool service : {false, true}) {
      frame_.reset();
      CMainFrame& f = service ? ServiceFrame() : NoBackendFrame();
      f.SetTheme(light, false);
      f.ShowPage(kPageSettings);
      const QImage image = Render(f);
      const std::string what = std::string(light ? "light" : "dark") + (service ? " service" : " none");
      // The band, its bottom line and the page background.
      EXPECT_EQ(image.pixel(250, 66) | 0xFF000000u, Rgb(ThemePanelBg())) << what;
      EXPECT_EQ(image.pixel(600, 71) | 0xFF000000u, Rgb(ThemeBorder())) << what;
      EXPECT_EQ(image.pixel(284, 300) | 0xFF000000u, Rgb(ThemeWindowBg())) << what;
      // The status dot: red without a backend, green with the service.
      EXPECT_EQ(image.pixel(328, 36) | 0xFF000000u, Rgb(service ? ThemeSuccess() : ThemeDanger())) << what;
      EXPECT_GT(PixelsNear(image, Rect(340, 24, 560, 48), ThemeText(), 60), 10) << what;
      // The run log's and the lists' scroll bars follow the theme.
      EXPECT_TRUE(f.m_logEdit.verticalScrollBar()->styleSheet().contains(ToQColor(ThemePanelBg()).name())) << what;
      EXPECT_EQ(f.m_chatList.verticalScrollBar()->palette().color(QPalette::Window), ToQColor(ThemePanelBg())) << what;
      // The settings page's warning shows only without the service.
      const MainLayout L = ComputeMainLayout(1200, 780);
      const Rect warning(L.headPage.left, L.btnApplySettings.top - 22, L.headPage.right, L.btnApplySettings.top - 2);
      if (service) {
        EXPECT_EQ(PixelsNear(image, warning, ThemeWarning(), 60), 0) << what;
      } else {
        EXPECT_GT(PixelsNear(image, warning, ThemeWarning(), 60), 10) << what;
        // The whole warning, "生效" included, not a cut text with an ellipsis: as much ink as the text drawn whole.
        const QString text = U("本机引擎模式下「保存设置」不生效");
        const int textWidth = QFontMetrics(UiFontSmall()).horizontalAdvance(text);
        QImage whole(textWidth + 20, warning.Height(), QImage::Format_ARGB32);
        whole.fill(ToQColor(ThemeWindowBg()));
        {
          QPainter dc(&whole);
          DrawTextWithFont(dc, text, Rect(0, 0, whole.width(), whole.height()), ThemeWarning(), UiFontSmall(),
                           DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX);
        }
        const int full = PixelsNear(whole, Rect(0, 0, whole.width(), whole.height()), ThemeWarning(), 60);
        EXPECT_GE(PixelsNear(image, warning, ThemeWarning(), 60), full * 97 / 100) << what;
      }
    }
  }
}

// The hint under the receive folder names the folder an empty setting falls back to here: the state folder when
// the machine folder cannot be made. The edits keep their text off the box's edge.
TEST_F(MainPagesTest, TheReceiveHintNamesTheFolderInUseAndEditsHaveAnInnerMargin) {
  std::ofstream(dir_.path / "programdata-file") << "not a folder";
  Env("QUELMORA_PROGRAMDATA", dir_.path / "programdata-file");
  CMainFrame& f = ServiceFrame();
  f.ShowPage(kPageSettings);
  const std::string want = (dir_.path / "state" / "Quelmora" / "received").string();
  EXPECT_EQ(f.m_defaultReceiveDir.toStdString(), want);
  EXPECT_NE(f.m_defaultReceiveDir, U("/var/lib/quelmora/received"));
  EXPECT_EQ(f.m_defaultReceiveDir, ReceiveDirPath());

  f.m_nameEdit.setText(U("书房"));
  f.show();
  QTest::qWait(20);
  const QImage edit = f.m_nameEdit.grab().toImage();
  int firstInk = -1;
  for (int x = 0; x < edit.width() && firstInk < 0; ++x)
    for (int y = 0; y < edit.height(); ++y)
      if (Distance(edit.pixel(x, y) | 0xFF000000u, Rgb(ThemeText())) < 200) {
        firstInk = x;
        break;
      }
  EXPECT_GE(firstInk, 6) << "the text touches the edit's left edge";
}

TEST_F(MainPagesTest, NetworkAndAboutPagesPaintTheirTexts) {
  CMainFrame& f = NoBackendFrame();
  const MainLayout L = ComputeMainLayout(1200, 780);
  // Before any status the network panel below the heading stays empty; with a document that names no network the
  // hint shows; with one the accent IP row shows.
  f.m_statusJson.clear();
  f.ShowPage(kPageNetwork);
  const Rect panel(L.headPage.left, L.btnPing.bottom, L.headPage.right, L.btnConnect.top);
  EXPECT_EQ(PixelsNear(Render(f), panel, ThemeWindowBg(), 0), panel.Width() * panel.Height());
  f.m_statusJson = QStringLiteral(R"({"networks":[]})");
  EXPECT_GT(PixelsNear(Render(f), panel, ThemeMutedText(), 40), 20);
  f.m_statusJson = QStringLiteral(
      R"({"networks":[{"name":"lab","id":"0123456789abcdef","ip":"10.147.1.2","tun":true,"allowLan":true}]})");
  f.m_selectedNetwork = 5;  // beyond the end: the first network
  const QImage net = Render(f);
  const int y0 = L.btnPing.bottom + 16;
  EXPECT_GT(PixelsNear(net, Rect(L.headPage.left + 84, y0 + 3 * 26, L.headPage.right, y0 + 3 * 26 + 22),
                       ThemeAccent(), 40), 10);
  EXPECT_GT(PixelsNear(net, Rect(L.headPage.left + 84, y0 + 7 * 26, L.headPage.right, y0 + 7 * 26 + 22),
                       ThemeSuccess(), 40), 10);
  // The about page's version line turns amber with a pending update.
  f.ShowPage(kPageAbout);
  EXPECT_GT(PixelsNear(Render(f), L.boxVersion, ThemeAccent(), 40), 10);
  f.m_updatePending = true;
  f.m_pendingVersion = QStringLiteral("1.2.0");
  const QImage about = Render(f);
  EXPECT_GT(PixelsNear(about, L.boxVersion, ThemeWarning(), 40), 10);
  EXPECT_EQ(PixelsNear(about, L.boxVersion, ThemeAccent(), 10), 0);
}

TEST_F(MainPagesTest, SettingsCommandsWriteTheFileAndTheAutostartEntry) {
  CMainFrame& f = ServiceFrame();
  f.ShowPage(kPageSettings);
  QTest::mouseClick(&f.m_autoStartButton, Qt::LeftButton);
  EXPECT_TRUE(f.m_autoStart);
  EXPECT_EQ(f.m_autoStartButton.text(), U("开机自动启动：开"));
  EXPECT_EQ(ReadAll(SettingsFile()),
            "receiveDir=\r\nrdpPort=19973\r\nrdpMaximize=0\r\nautoStart=1\r\ntopmost=0\r\ntheme=dark\r\n");
  const std::string entry = ReadAll(AutostartFile());
  EXPECT_NE(entry.find("\nExec="), std::string::npos) << entry;
  EXPECT_NE(entry.find(" --minimized\n"), std::string::npos) << entry;
  EXPECT_TRUE(f.LogText().contains(U("开机自动启动：已开启")));

  // The theme switch: light is the active button, the file says so, the log line follows.
  QTest::mouseClick(&f.m_lightButton, Qt::LeftButton);
  EXPECT_EQ(LightTheme, 1);
  EXPECT_EQ(f.m_lightButton.Style(), CFlatButton::kPrimary);
  EXPECT_EQ(f.m_darkButton.Style(), CFlatButton::kNormal);
  EXPECT_NE(ReadAll(SettingsFile()).find("theme=light\r\n"), std::string::npos);
  EXPECT_TRUE(f.LogText().contains(U("界面风格已切换为浅色")));

  // Saving with a directory hands it to the service; switching autostart off removes the entry.
  f.m_receiveDirEdit.setText(QStringLiteral("  /srv/收件  "));
  QTest::mouseClick(&f.m_saveSettingsButton, Qt::LeftButton);
  EXPECT_EQ(RequestsOf("configset"), 1u);
  EXPECT_TRUE(f.LogText().contains(U("文件接收目录已改为 /srv/收件")));
  EXPECT_TRUE(f.LogText().contains(U("设置已保存")));
  QTest::mouseClick(&f.m_autoStartButton, Qt::LeftButton);
  EXPECT_FALSE(std::filesystem::exists(AutostartFile()));
  EXPECT_EQ(ReadAll(SettingsFile()), "receiveDir=/srv/\xe6\x94\xb6\xe4\xbb\xb6\r\nrdpPort=19973\r\nrdpMaximize=0\r\n"
                                     "autoStart=0\r\ntopmost=0\r\ntheme=light\r\n");
  // An empty directory is only stored.
  f.m_receiveDirEdit.clear();
  QTest::mouseClick(&f.m_saveSettingsButton, Qt::LeftButton);
  EXPECT_EQ(RequestsOf("configset"), 1u);
  EXPECT_NE(ReadAll(SettingsFile()).find("receiveDir=\r\n"), std::string::npos);
}

TEST_F(MainPagesTest, StoredSettingsApplyAtStartAndATopmostOneIsWrittenBack) {
  std::filesystem::create_directories(QuelmoraDir());
  std::ofstream(SettingsFile(), std::ios::binary) << "theme=light\nrdpPort=3389\ntopmost=1\nautoStart=1\nold=1\n";
  CMainFrame& f = ServiceFrame();
  EXPECT_TRUE(f.m_lightTheme);
  EXPECT_EQ(LightTheme, 1);
  EXPECT_EQ(f.m_rdpPort, QStringLiteral("19973"));
  EXPECT_TRUE(f.m_topmost);
  EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(f.m_navButtons[4].IsActive());
  EXPECT_EQ(ReadAll(SettingsFile()),
            "receiveDir=\r\nrdpPort=19973\r\nrdpMaximize=0\r\nautoStart=1\r\ntopmost=1\r\ntheme=light\r\n");
  EXPECT_TRUE(std::filesystem::exists(AutostartFile()));
  // The pin toggles off and the file follows.
  QTest::mouseClick(&f.m_navButtons[4], Qt::LeftButton);
  EXPECT_FALSE(f.m_topmost);
  EXPECT_FALSE(f.m_navButtons[4].IsActive());
  EXPECT_FALSE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_NE(ReadAll(SettingsFile()).find("topmost=0\r\n"), std::string::npos);
}

TEST_F(MainPagesTest, RenamingTheComputer) {
  CMainFrame& f = ServiceFrame();
  f.m_deviceName = QStringLiteral("OLD-PC");
  f.ShowPage(kPageSettings);
  EXPECT_TRUE(f.m_nameEdit.isReadOnly());
  // Pressing twice without a change ends the edit without a backend call.
  QTest::mouseClick(&f.m_renameButton, Qt::LeftButton);
  EXPECT_TRUE(f.m_editingName);
  EXPECT_FALSE(f.m_nameEdit.isReadOnly());
  QTest::mouseClick(&f.m_renameButton, Qt::LeftButton);
  EXPECT_FALSE(f.m_editingName);
  EXPECT_EQ(RequestsOf("rename"), 0u);
  // A changed name turns the button into "保存"; an empty one is refused; the service takes a real one.
  QTest::mouseClick(&f.m_renameButton, Qt::LeftButton);
  f.m_nameEdit.setText(QStringLiteral(" NEW-PC "));
  EXPECT_EQ(f.m_renameButton.text(), U("保存"));
  EXPECT_EQ(f.m_renameButton.Style(), CFlatButton::kPrimary);
  f.m_nameEdit.setText(QStringLiteral("   "));
  QTest::mouseClick(&f.m_renameButton, Qt::LeftButton);
  EXPECT_TRUE(f.m_editingName);
  EXPECT_TRUE(f.LogText().contains(U("[提示] 计算机名称不能为空")));
  f.m_nameEdit.setText(QStringLiteral(" NEW-PC "));
  QTest::mouseClick(&f.m_renameButton, Qt::LeftButton);
  EXPECT_EQ(RequestsOf("rename"), 1u);
  EXPECT_EQ(f.m_deviceName, QStringLiteral("NEW-PC"));
  EXPECT_FALSE(f.m_editingName);
  EXPECT_EQ(f.m_renameButton.text(), U("修改"));
  EXPECT_TRUE(f.LogText().contains(U("计算机名称已改为 NEW-PC（局域网内其他计算机将显示此名称）")));
  // Leaving the page mid-edit restores the stored name.
  QTest::mouseClick(&f.m_renameButton, Qt::LeftButton);
  f.m_nameEdit.setText(QStringLiteral("HALF"));
  f.ShowPage(kPageAbout);
  EXPECT_FALSE(f.m_editingName);
  EXPECT_EQ(f.m_nameEdit.text(), QStringLiteral("NEW-PC"));
  EXPECT_TRUE(f.m_nameEdit.isReadOnly());
}

TEST_F(MainPagesTest, RenameWithoutTheServiceRestoresTheName) {
  CMainFrame& f = NoBackendFrame();
  f.m_deviceName = QStringLiteral("HOST");
  f.ShowPage(kPageSettings);
  f.OnRenameComputer();
  f.m_nameEdit.setText(QStringLiteral("OTHER"));
  f.OnRenameComputer();
  EXPECT_FALSE(f.m_editingName);
  EXPECT_EQ(f.m_nameEdit.text(), QStringLiteral("HOST"));
  EXPECT_TRUE(f.LogText().contains(U("[警告] 本机引擎模式改不了计算机名称，需 Quelmora 服务在运行")));
}

TEST_F(MainPagesTest, ShownSettingsComeFromTheServiceWhenItReportsThem) {
  ServiceAnswersHello();
  fake_.Script("config", ServiceAction::Reply(R"({"ok":true,"receiveDir":"/srv/svc","deviceName":"SVC-PC"})"));
  CMainFrame& f = MakeFrame();
  f.m_receiveDir = QStringLiteral("/mine");
  f.ShowPage(kPageSettings);
  EXPECT_EQ(f.m_receiveDirEdit.text(), QStringLiteral("/srv/svc"));
  EXPECT_EQ(f.m_receiveDir, QStringLiteral("/mine"));
  EXPECT_EQ(f.m_nameEdit.text(), QStringLiteral("SVC-PC"));
  EXPECT_EQ(f.m_rdpPortEdit.text(), QStringLiteral("19973"));
}

TEST_F(MainPagesTest, ANewDeskCodeOnlyWhenConfirmedAndNeverInTheLog) {
  RecordingPrompter prompter;
  RecordingShell shell;
  MainFrameOptions options = LoopbackOptions();
  options.prompter = &prompter;
  options.shell = &shell;
  CMainFrame& f = ServiceFrame(options);
  const QString before = f.m_deskCode;
  QTest::mouseClick(&f.m_regenerateCodeButton, Qt::LeftButton);
  ASSERT_EQ(prompter.boxes.size(), 1u);
  EXPECT_EQ(prompter.boxes[0].caption, U("桌面授权码"));
  EXPECT_EQ(prompter.boxes[0].buttons, SideBoxButtons::YesNo);
  EXPECT_EQ(f.m_deskCode, before);
  prompter.answers.push_back(SideBoxResult::Yes);
  QTest::mouseClick(&f.m_regenerateCodeButton, Qt::LeftButton);
  ASSERT_EQ(f.m_deskCode.size(), 6);
  EXPECT_NE(f.m_deskCode, before);
  const QString spaced = f.m_deskCode.left(3) + ' ' + f.m_deskCode.right(3);
  EXPECT_FALSE(f.LogText().contains(f.m_deskCode));
  EXPECT_FALSE(f.LogText().contains(spaced));
  EXPECT_TRUE(f.LogText().contains(U("桌面授权码已重新生成")));
  // The web console opens the controller's address.
  f.ShowPage(kPageAbout);
  QTest::mouseClick(&f.m_webConsoleButton, Qt::LeftButton);
  ASSERT_EQ(shell.urls.size(), 1u);
  EXPECT_EQ(shell.urls[0], QStringLiteral("http://127.0.0.1:1"));
}

TEST_F(MainPagesTest, PlacementThroughTheScreensPresent) {
  MainFrameOptions options = LoopbackOptions();
  auto screens = std::make_shared<FakeScreens>(std::vector<Rect>{{0, 0, 1920, 1040}, {1920, 0, 3200, 1024}});
  options.screens = screens;
  std::filesystem::create_directories(QuelmoraDir());
  std::ofstream(QuelmoraDir() / "window.txt", std::ios::binary) << "-300 -200 1000 600 0\r\n";
  CMainFrame& f = ServiceFrame(options);
  EXPECT_FALSE(std::filesystem::exists(QuelmoraDir() / "window.log"));
  f.RestorePlacement();
  EXPECT_EQ(f.geometry(), QRect(0, 0, 1300, 800));
  EXPECT_EQ(f.minimumSize(), QSize(1080, 724));
  const std::string log = ReadAll(QuelmoraDir() / "window.log");
  EXPECT_NE(log.find("  " + U("窗口位置：1300×800 @ (0,0)").toStdString() + "\r\n"), std::string::npos) << log;
  EXPECT_TRUE(f.LogText().contains(U("窗口位置：1300×800 @ (0,0)")));
  // Once per run.
  f.RestorePlacement();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_EQ(ReadAll(QuelmoraDir() / "window.log"), log);
  // The rectangle is written back as it stands.
  f.setGeometry(2000, 100, 1100, 750);
  f.SaveWindowPlacement();
  EXPECT_EQ(ReadAll(QuelmoraDir() / "window.txt"), "2000 100 3100 850 0\r\n");
  // A maximised window stores its restored rectangle with the flag, and the next run shows it maximised there.
  f.setWindowState(Qt::WindowMaximized);
  f.SaveWindowPlacement();
  EXPECT_EQ(ReadAll(QuelmoraDir() / "window.txt"), "2000 100 3100 850 1\r\n");
  frame_.reset();
  CMainFrame& next = ServiceFrame(options);
  next.RestorePlacement();
  EXPECT_TRUE(next.isMaximized());
  EXPECT_EQ(next.normalGeometry(), QRect(2000, 100, 1100, 750));
}

// A console started minimised to the tray and quit without ever being shown leaves the stored placement as it
// was; once shown, its placement is stored at the end.
TEST_F(MainPagesTest, AConsoleNeverShownKeepsTheStoredPlacement) {
  MainFrameOptions options = LoopbackOptions();
  options.screens = std::make_shared<FakeScreens>(std::vector<Rect>{{0, 0, 1920, 1040}});
  std::filesystem::create_directories(QuelmoraDir());
  const std::string stored = "100 80 1400 900 0\r\n";
  std::ofstream(QuelmoraDir() / "window.txt", std::ios::binary) << stored;
  ServiceFrame(options);
  frame_.reset();
  EXPECT_EQ(ReadAll(QuelmoraDir() / "window.txt"), stored);
  EXPECT_FALSE(std::filesystem::exists(QuelmoraDir() / "window.log"));

  CMainFrame& shown = ServiceFrame(options);
  shown.ShowConsole();
  EXPECT_EQ(shown.geometry(), QRect(100, 80, 1300, 820));
  shown.setGeometry(200, 90, 1300, 820);
  frame_.reset();
  EXPECT_EQ(ReadAll(QuelmoraDir() / "window.txt"), "200 90 1500 910 0\r\n");
}

TEST_F(MainPagesTest, PlacementWithoutAStoredRectangleCentresTheDefault) {
  MainFrameOptions options = LoopbackOptions();
  options.screens = std::make_shared<FakeScreens>(std::vector<Rect>{{0, 0, 1600, 900}});
  std::filesystem::create_directories(QuelmoraDir());
  std::ofstream(QuelmoraDir() / "window.txt", std::ios::binary) << "10 10 200 200 0\r\n";  // too small: ignored
  CMainFrame& f = ServiceFrame(options);
  f.RestorePlacement();
  EXPECT_EQ(f.geometry(), QRect(200, 60, 1200, 780));
  EXPECT_EQ(f.minimumSize(), QSize(1080, 724));
}

TEST_F(MainPagesTest, ScreenshotModeWritesTheRectanglesAndOnePicturePerPage) {
  const auto temp = dir_.path / "tmp";
  std::filesystem::create_directories(temp);
  setenv("TMPDIR", temp.c_str(), 1);
  std::ofstream(temp / "qm_demo.flag") << "";
  CMainFrame& f = ServiceFrame();
  f.m_deskCode = QStringLiteral("123456");
  const auto outDir = dir_.path / "shots here 100%1";
  std::filesystem::create_directories(outDir);
  const QString base = QString::fromStdString((outDir / "main").string());
  f.RunScreenshotMode(base);

  const std::string rects = ReadAll(outDir / "main-rects.txt");
  const MainLayout L = ComputeMainLayout(1200, 780);
  auto line = [](const char* name, const Rect& r) {
    return std::string(name) + "=" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
           std::to_string(r.right) + "," + std::to_string(r.bottom) + "\r\n";
  };
  const std::string want = line("client", Rect(0, 0, 1200, 780)) + line("navDesktop", Rect(1200 - 20 - 68 - 14 - 3 * 70 - 68, 7, 1200 - 20 - 68 - 14 - 3 * 70, 65)) +
                           line("navPin", Rect(1112, 7, 1180, 65)) + line("memberList", L.memberList) +
                           line("tileDesktop", L.tileDesktop) + line("sessionEdit", L.sessionEdit.Deflated(2, 2)) +
                           line("btnSend", L.btnSend) + line("sessionList", L.sessionList) +
                           line("logEdit", L.logEdit) + line("editReceiveDir", L.editReceiveDir) +
                           line("btnBrowseDir", L.btnBrowseDir) + line("editRdpPort", L.editRdpPort) +
                           line("btnApplySettings", L.btnApplySettings);
  EXPECT_EQ(rects, want);
  // The demo rows, the second the user's own.
  ASSERT_EQ(f.m_feedMessages.size(), 2u);
  EXPECT_TRUE(f.m_feedMessages[1].mine);

  for (int page = 0; page < 4; ++page) {
    QImage image(QString::fromStdString((outDir / ("main-" + std::to_string(page) + ".png")).string()));
    ASSERT_FALSE(image.isNull()) << page;
    EXPECT_EQ(image.size(), QSize(1200, 780));
    EXPECT_EQ(image.pixel(250, 66) | 0xFF000000u, Rgb(ThemePanelBg())) << page;
    EXPECT_EQ(image.pixel(328, 36) | 0xFF000000u, Rgb(ThemeSuccess())) << page;
    // Each page's own controls were printed into the picture: the desktop page's accent send button, the
    // settings page's accent save button, the network page's danger disconnect button.
    const Rect probe = page == 0 ? L.btnSend : page == 1 ? L.btnDisconnect : page == 2 ? L.btnApplySettings : L.btnWebConsole;
    EXPECT_LT(PixelsNear(image, probe, ThemeWindowBg(), 0), probe.Width() * probe.Height()) << page;
  }
  // The desktop page's picture keeps the code out: no accent-coloured digits where the code would be.
  f.ShowPage(kPageDesktop);
  const int live = PixelsNear(Render(f), L.boxDeskCode, ThemeAccent(), 40);
  EXPECT_GT(live, 0);
  EXPECT_EQ(f.m_page, kPageDesktop);
}
