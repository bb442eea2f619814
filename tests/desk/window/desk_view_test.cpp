// The viewer window and the code dialog offscreen: a viewer against the real server on loopback (synthetic screen,
// recording injector), its toolbar, control mode, close paths and painting; the key table; the dialog's rules.
// Renders both to PNGs under the test's build folder for people to look at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <QElapsedTimer>
#include <filesystem>

#include "ui/flat_button.h"
#include "ui/theme.h"
#include "ui/window_handles.h"
#include "desk/desk_code.h"
#include "desk/desk_server.h"
#include "desk/window/desk_code_dialog.h"
#include "desk/window/desk_keys.h"
#include "desk/window/desk_view.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/desk/desk_event_wait.h"
#include "tests/support/desk/desk_loopback_server.h"
#include "tests/support/desk/desk_silent_listener.h"
#include "tests/support/desk/desk_test_doubles.h"
#include "tests/support/gui/gui_fixture.h"
#include "tests/support/gui/image_probe.h"

namespace {

// The owner of the viewer: registered, and it records the viewer's close notice.
class Parent : public QWidget {
 public:
  Parent() { resize(900, 560); }
  ~Parent() override { handle.Release(); }
  void customEvent(QEvent* e) override {
    auto* app = dynamic_cast<AppEvent*>(e);
    if (app && app->Message() == WM_APP_DESK_CLOSED) {
      ++closedNotices;
      if (app->WParam() == kDeskClosedConnectFailed) ++connectFailures;
    }
    if (app && app->Message() == WM_APP_DESK_OPENED) ++opened;
  }
  ScopedWindowHandle handle{this};
  int closedNotices = 0;
  int connectFailures = 0;
  int opened = 0;
};

QString ShotDir() {
  QString dir = QDir::currentPath() + "/shots";
  QDir().mkpath(dir);
  return dir;
}

QImage Render(CDeskView& v) {
  QImage image(v.width(), v.height(), QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  v.Paint(p, Rect(0, 0, v.width(), v.height()));
  return image;
}

using qmtest::Until;

class DeskViewTest : public ::testing::Test {
 protected:
  qmtest::TempDir dir{"desk-view"};
  std::shared_ptr<qmtest::DeskScene> scene = std::make_shared<qmtest::DeskScene>();
  std::shared_ptr<qmtest::InjectionLog> log = std::make_shared<qmtest::InjectionLog>();
  std::unique_ptr<qm::DeskServer> server;
  std::string code;
  Parent parent;
  std::unique_ptr<CDeskView> view;

  void SetUp() override {
    setenv("QUELMORA_APPDATA", dir.path.c_str(), 1);
    code = qm::LoadDeskCode();
    scene->Fill(1920, 1080, 0x00305070u);
    scene->FillRect(0, 0, 960, 540, 0x00E04030u);
    qm::DeskServerSettings s = qmtest::LoopbackDeskSettings(scene, log);
    s.denyDelayMs = 20;
    server = std::make_unique<qm::DeskServer>(std::move(s));
    server->Start();
    ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server->BoundPort() != 0; }));
    qm::DeskViewerSettings vs;
    vs.port = server->BoundPort();
    view = std::make_unique<CDeskView>(vs);
    parent.setAttribute(Qt::WA_DontShowOnScreen);
    parent.show();
    QApplication::setActiveWindow(&parent);
    view->Create(&parent);
    view->setGeometry(0, 0, 900, 560);
    view->show();
  }
  void TearDown() override {
    view->Disconnect(QString());
    view.reset();
    server->Stop();
    EXPECT_TRUE(server->WaitForSessions(5000));
  }
  void ConnectAndWait() {
    QString error;
    ASSERT_TRUE(view->Connect("127.0.0.1", QString::fromStdString(code), "办公室电脑", error)) << error.toStdString();
    ASSERT_TRUE(Until(5000, [&] { return view->hasPicture(); }));
  }
  QPoint PictureCentre() {
    Rect r = view->ImageRect();
    return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
};

TEST_F(DeskViewTest, ConnectShowsTheMembersScreenWithItsStatus) {
  EXPECT_EQ(view->property("commandId").toInt(), 1230);
  QString error;
  ASSERT_TRUE(view->Connect("127.0.0.1", QString::fromStdString(code), "办公室电脑", error));
  EXPECT_TRUE(view->connecting());
  EXPECT_EQ(view->status(), QStringLiteral("正在连接…"));
  ASSERT_TRUE(Until(5000, [&] { return view->connected() || view->hasPicture(); }));
  EXPECT_FALSE(view->connecting());
  ASSERT_TRUE(Until(5000, [&] { return view->hasPicture(); }));
  EXPECT_EQ(view->status(), QStringLiteral("已连接"));
  EXPECT_TRUE(view->version2());
  EXPECT_EQ(view->frame().width, 1280);  // standard preset
  EXPECT_EQ(view->frame().height, 720);
  // 900 x (560 - 30 - 18): the picture fits the width, centred vertically.
  Rect r = view->ImageRect();
  EXPECT_EQ(r, Rect(0, 30 + (512 - 506) / 2, 900, 30 + (512 - 506) / 2 + 506));
  QImage shot = Render(*view);
  shot.save(ShotDir() + "/viewer-picture.png");
  EXPECT_TRUE(qmtest::ColorNear(shot, 100, 100, RGB(0xE0, 0x40, 0x30), 12));   // the red quarter
  EXPECT_TRUE(qmtest::ColorNear(shot, 800, 450, RGB(0x30, 0x50, 0x70), 12));   // the rest
  EXPECT_TRUE(qmtest::ColorNear(shot, 5, 2, RGB(0x16, 0x1B, 0x23)));          // toolbar
  EXPECT_TRUE(qmtest::ColorNear(shot, 5, 29, RGB(0x23, 0x2A, 0x35)));         // its bottom line
  EXPECT_TRUE(qmtest::ColorNear(shot, 5, 555, RGB(0x16, 0x1B, 0x23)));        // status bar
  // The chosen preset's border is the accent.
  EXPECT_TRUE(qmtest::AnyPixelNear(shot, view->qualityRect(1).ToQRect(), RGB(0x22, 0xD3, 0xEE), 10));
  EXPECT_FALSE(qmtest::AnyPixelNear(shot, view->qualityRect(0).ToQRect(), RGB(0x22, 0xD3, 0xEE), 10));
}

TEST_F(DeskViewTest, ToolbarLayoutFollowsTheRightEdge) {
  view->resize(1000, 600);
  QCoreApplication::processEvents();
  EXPECT_EQ(view->qualityRect(0), Rect(708, 5, 752, 25));
  EXPECT_EQ(view->qualityRect(1), Rect(758, 5, 802, 25));
  EXPECT_EQ(view->qualityRect(2), Rect(808, 5, 852, 25));
  EXPECT_EQ(view->controlRect(), Rect(858, 5, 922, 25));
  EXPECT_EQ(view->closeRect(), Rect(928, 5, 990, 25));
  // Not connected: the whole area below the toolbar, no status bar, and the notice.
  EXPECT_EQ(view->ImageRect(), Rect(0, 30, 1000, 600));
  QImage shot = Render(*view);
  shot.save(ShotDir() + "/viewer-idle.png");
  EXPECT_TRUE(qmtest::ColorNear(shot, 5, 595, RGB(0x08, 0x0A, 0x0E)));
  EXPECT_TRUE(qmtest::AnyPixelNear(shot, QRect(400, 280, 200, 40), RGB(0x8B, 0x94, 0x9E), 20));
}

TEST_F(DeskViewTest, QualityButtonSendsThePresetAndControlGatesInput) {
  ConnectAndWait();
  // Preset 2 captures 1920 wide: the next pictures come at that size.
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, view->qualityRect(2).ToQRect().center());
  EXPECT_EQ(view->quality(), 2);
  ASSERT_TRUE(Until(5000, [&] { return view->frame().width == 1920; }));
  // View only: a click in the picture takes the focus and sends only the release.
  log->Take();
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, PictureCentre());
  EXPECT_TRUE(view->hasFocus());
  QTest::keyClick(view.get(), Qt::Key_A);
  QTest::qWait(300);
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"button 1 0"}));
  // Control on: move, press, release, key and wheel reach the member.
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, view->controlRect().ToQRect().center());
  ASSERT_TRUE(view->controlMode());
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, PictureCentre());
  QTest::keyClick(view.get(), Qt::Key_A);
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return log->Size() >= 6; }));
  std::vector<std::string> got = log->Take();
  // QTest moves the pointer there first; every move lands on the picture's middle.
  std::vector<std::string> other;
  for (const std::string& e : got) {
    if (e.rfind("move ", 0) == 0) {
      EXPECT_EQ(e, "move 32767 32767");
    } else {
      other.push_back(e);
    }
  }
  // The toggle's own release comes first (a release goes out in either mode), then the click on the picture.
  EXPECT_EQ(other, (std::vector<std::string>{"button 1 0", "button 1 1", "button 1 0", "key 65 1", "key 65 0"}));
  auto press = std::find(got.begin(), got.end(), "button 1 1");
  ASSERT_NE(press, got.begin());
  EXPECT_EQ((press - 1)->rfind("move ", 0), 0u);
  // Control off sends a release so nothing stays pressed.
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, view->controlRect().ToQRect().center());
  EXPECT_FALSE(view->controlMode());
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return log->Size() >= 2; }));
  // The toggle's own release arrives as well (released in either mode).
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"button 1 0", "button 1 0"}));
}

TEST_F(DeskViewTest, DragsAndPointersOutsideThePicture) {
  // Not connected: a preset is chosen without anything to send it to, and kept for the next connection.
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, view->qualityRect(0).ToQRect().center());
  EXPECT_EQ(view->quality(), 0);
  ConnectAndWait();
  // The server switches at the first input it reads, the preset sent right after the hello.
  EXPECT_TRUE(Until(5000, [&] { return view->frame().width == 960; }));
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, view->controlRect().ToQRect().center());
  ASSERT_TRUE(view->controlMode());
  QTest::qWait(200);
  log->Take();
  // Between the toolbar and the picture's top edge: y is clamped to 0; a held left button presses with the move.
  const Rect r = view->ImageRect();
  ASSERT_GT(r.top, view->toolbarHeight());
  view->OnMouseMove((r.left + r.right) / 2, view->toolbarHeight(), true);
  view->OnLButtonUp();
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return log->Size() >= 3; }));
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"move 32767 0", "button 1 1", "button 1 0"}));
  // Over the toolbar nothing moves on the member's side.
  view->OnMouseMove(100, 10, false);
  QTest::qWait(300);
  EXPECT_EQ(log->Size(), 0u);
}

TEST_F(DeskViewTest, EscapeAndCloseEndTheViewingAndTellTheParent) {
  ConnectAndWait();
  // Escape in control mode closes and is never sent.
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, view->controlRect().ToQRect().center());
  view->setFocus();
  log->Take();
  QTest::keyClick(view.get(), Qt::Key_Escape);
  EXPECT_FALSE(view->connected());
  EXPECT_FALSE(view->isVisible());
  EXPECT_EQ(view->closeReason(), QStringLiteral("已断开"));
  ASSERT_TRUE(Until(2000, [&] { return parent.closedNotices == 1; }));
  QTest::qWait(200);
  for (const std::string& e : log->Take()) EXPECT_EQ(e.find("key 27"), std::string::npos) << e;

  // The close button does the same.
  view->show();
  ConnectAndWait();
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, view->closeRect().ToQRect().center());
  EXPECT_FALSE(view->connected());
  ASSERT_TRUE(Until(2000, [&] { return parent.closedNotices == 2; }));

  // A connect while connected ends the old connection without telling the parent.
  view->show();
  ConnectAndWait();
  ConnectAndWait();
  QTest::qWait(200);
  EXPECT_EQ(parent.closedNotices, 2);
}

// A member that never answers the connect (its SYNs dropped): the window goes on handling events all the while,
// shows that it is connecting, and Escape or the close button end the connect at once.
TEST_F(DeskViewTest, ConnectingToAMemberThatDoesNotAnswerCanBeCancelled) {
  qmtest::DeskSilentListener silent;
  ASSERT_TRUE(silent.Ready());
  qm::DeskViewerSettings vs;
  vs.port = silent.port;  // the default connect time of 21 s
  view->SetLinkSettings(vs);
  const struct {
    const char* name;
    bool escape;
  } cases[] = {{"Escape", true}, {"the close button", false}};
  int notices = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view->show();
    QElapsedTimer t;
    t.start();
    QString error;
    ASSERT_TRUE(view->Connect("127.0.0.1", QString::fromStdString(code), "办公室电脑", error));
    EXPECT_LT(t.elapsed(), 300) << "the connect does not hold the window's thread";
    EXPECT_TRUE(view->connecting());
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    QTest::qWait(1000);
    ticker.stop();
    EXPECT_GE(ticks, 25) << "events are handled while connecting";
    EXPECT_TRUE(view->connecting());
    if (c.escape) {
      QImage shot = Render(*view);
      shot.save(ShotDir() + "/viewer-connecting.png");
      EXPECT_TRUE(qmtest::AnyPixelNear(shot, QRect(300, 250, 300, 60), RGB(0x8B, 0x94, 0x9E), 20));
    }
    t.restart();
    if (c.escape) {
      view->setFocus();
      QTest::keyClick(view.get(), Qt::Key_Escape);
    } else {
      QTest::mouseClick(view.get(), Qt::LeftButton, {}, view->closeRect().ToQRect().center());
    }
    EXPECT_LT(t.elapsed(), 500) << "cancelled at once";
    EXPECT_FALSE(view->connecting());
    EXPECT_FALSE(view->connected());
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(view->closeReason(), QStringLiteral("已断开"));
    ASSERT_TRUE(Until(2000, [&] { return parent.closedNotices == notices + 1; }));
    ++notices;
    QTest::qWait(100);
    EXPECT_EQ(parent.connectFailures, 0);
  }
}

// A connect that fails after it began reaches the parent as a failure with its reason.
TEST_F(DeskViewTest, AFailedConnectTellsTheParentWhy) {
  QString error;
  ASSERT_TRUE(view->Connect("127.0.0.1", QStringLiteral("000001"), "办公室电脑", error));
  ASSERT_TRUE(Until(8000, [&] { return parent.connectFailures == 1; }));
  EXPECT_FALSE(view->connecting());
  EXPECT_FALSE(view->isVisible());
  EXPECT_EQ(view->closeReason(), QStringLiteral("授权码不正确，或对端取消了授权"));
  EXPECT_FALSE(view->Connect("10.0.0", QString::fromStdString(code), "办公室电脑", error));
  EXPECT_EQ(error, QStringLiteral("对端地址无效：10.0.0"));
}

TEST_F(DeskViewTest, MemberGoingAwayClosesTheViewer) {
  ConnectAndWait();
  server->Stop();
  // Sessions end with the server: the viewer closes itself with the peer's text.
  ASSERT_TRUE(Until(8000, [&] { return !view->connected(); }));
  EXPECT_EQ(view->closeReason(), QStringLiteral("对端已断开"));
  EXPECT_TRUE(Until(2000, [&] { return parent.closedNotices == 1; }));
}

TEST_F(DeskViewTest, BlackScreenShowsTheNoDesktopNotice) {
  ConnectAndWait();
  scene->Update([](qm::DeskPicture&) {});
  {
    std::lock_guard<std::mutex> lock(scene->mutex);
    scene->black = true;
  }
  ASSERT_TRUE(Until(5000, [&] { return view->noDesktop() && !view->hasPicture(); }));
  QImage shot = Render(*view);
  shot.save(ShotDir() + "/viewer-no-desktop.png");
  EXPECT_TRUE(qmtest::AnyPixelNear(shot, QRect(200, 200, 500, 160), RGB(0xFB, 0xBF, 0x24), 24));
  {
    std::lock_guard<std::mutex> lock(scene->mutex);
    scene->black = false;
  }
  ASSERT_TRUE(Until(5000, [&] { return view->hasPicture(); }));
}

TEST(DeskKeys, QtKeysMapToVirtualKeys) {
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    int vk;
  } cases[] = {
      {Qt::Key_A, {}, 0x41},          {Qt::Key_Z, Qt::ShiftModifier, 0x5A}, {Qt::Key_0, {}, 0x30},
      {Qt::Key_9, {}, 0x39},          {Qt::Key_Exclam, Qt::ShiftModifier, 0x31}, {Qt::Key_ParenRight, {}, 0x30},
      {Qt::Key_F1, {}, 0x70},         {Qt::Key_F12, {}, 0x7B},              {Qt::Key_Escape, {}, 0x1B},
      {Qt::Key_Return, {}, 0x0D},     {Qt::Key_Enter, Qt::KeypadModifier, 0x0D}, {Qt::Key_Tab, {}, 0x09},
      {Qt::Key_Backtab, {}, 0x09},    {Qt::Key_Backspace, {}, 0x08},        {Qt::Key_Space, {}, 0x20},
      {Qt::Key_Left, {}, 0x25},       {Qt::Key_Up, {}, 0x26},               {Qt::Key_Right, {}, 0x27},
      {Qt::Key_Down, {}, 0x28},       {Qt::Key_Home, {}, 0x24},             {Qt::Key_End, {}, 0x23},
      {Qt::Key_PageUp, {}, 0x21},     {Qt::Key_PageDown, {}, 0x22},         {Qt::Key_Insert, {}, 0x2D},
      {Qt::Key_Delete, {}, 0x2E},     {Qt::Key_Shift, {}, 0x10},            {Qt::Key_Control, {}, 0x11},
      {Qt::Key_Alt, {}, 0x12},        {Qt::Key_Meta, {}, 0x5B},             {Qt::Key_CapsLock, {}, 0x14},
      {Qt::Key_Semicolon, {}, 0xBA},  {Qt::Key_Colon, Qt::ShiftModifier, 0xBA}, {Qt::Key_Equal, {}, 0xBB},
      {Qt::Key_Comma, {}, 0xBC},      {Qt::Key_Minus, {}, 0xBD},            {Qt::Key_Period, {}, 0xBE},
      {Qt::Key_Slash, {}, 0xBF},      {Qt::Key_QuoteLeft, {}, 0xC0},        {Qt::Key_BracketLeft, {}, 0xDB},
      {Qt::Key_Backslash, {}, 0xDC},  {Qt::Key_BracketRight, {}, 0xDD},     {Qt::Key_Apostrophe, {}, 0xDE},
      {Qt::Key_5, Qt::KeypadModifier, 0x65}, {Qt::Key_Asterisk, Qt::KeypadModifier, 0x6A},
      {Qt::Key_Plus, Qt::KeypadModifier, 0x6B}, {Qt::Key_Minus, Qt::KeypadModifier, 0x6D},
      {Qt::Key_Period, Qt::KeypadModifier, 0x6E}, {Qt::Key_Slash, Qt::KeypadModifier, 0x6F},
      {Qt::Key_Plus, {}, 0xBB},       {Qt::Key_unknown, {}, 0},             {Qt::Key_VolumeUp, {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(QtKeyToVirtualKey(c.key, c.mods), c.vk) << std::hex << c.key;
}

struct Warned {
  std::vector<QString> texts;
  CDeskCodeDialog::Warn Make() {
    return [this](QWidget*, const QString& text, const QString& caption) {
      EXPECT_EQ(caption, QStringLiteral("查看桌面"));
      texts.push_back(text);
    };
  }
};

TEST(DeskCodeDialog, CodeRulesAndButtons) {
  Warned warned;
  struct Case {
    const char* typed;
    const char* inEdit;
    bool accepted;
  } cases[] = {
      {"123456", "123456", true},   {"12345", "12345", false}, {"12a34b56", "123456", true},
      {"1234567", "123456", true},  {"", "", false},           {"12-3456", "123456", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    warned.texts.clear();
    CDeskCodeDialog dialog(nullptr, QStringLiteral("小王的电脑"), warned.Make());
    dialog.setAttribute(Qt::WA_DontShowOnScreen);
    dialog.show();
    QTest::keyClicks(dialog.Edit(), c.typed);
    EXPECT_EQ(dialog.Edit()->text(), QString::fromUtf8(c.inEdit));
    QTest::keyClick(dialog.Edit(), Qt::Key_Return);
    EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(dialog.Code(), QString::fromUtf8(c.inEdit));
      EXPECT_TRUE(warned.texts.empty());
    } else {
      EXPECT_TRUE(dialog.isVisible());
      EXPECT_TRUE(dialog.Code().isEmpty());
      EXPECT_EQ(warned.texts, std::vector<QString>{QStringLiteral("授权码是 6 位数字，请完整输入。")});
    }
  }
  // Pasted with blanks around: trimmed before the count.
  {
    CDeskCodeDialog dialog(nullptr, QStringLiteral("小王的电脑"), warned.Make());
    dialog.Edit()->setText(QStringLiteral(" 1234 "));
    dialog.OnOK();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
  }
  // The connect button accepts; cancel and Escape reject.
  {
    CDeskCodeDialog dialog(nullptr, QStringLiteral("小王的电脑"), warned.Make());
    dialog.setAttribute(Qt::WA_DontShowOnScreen);
    dialog.show();
    QTest::keyClicks(dialog.Edit(), "654321");
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.Code(), QStringLiteral("654321"));
  }
  {
    CDeskCodeDialog dialog(nullptr, QStringLiteral("小王的电脑"), warned.Make());
    dialog.setAttribute(Qt::WA_DontShowOnScreen);
    dialog.show();
    QTest::mouseClick(dialog.CancelButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
  }
  {
    CDeskCodeDialog dialog(nullptr, QStringLiteral("小王的电脑"), warned.Make());
    dialog.setAttribute(Qt::WA_DontShowOnScreen);
    dialog.show();
    QTest::keyClick(dialog.Edit(), Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
  }
}

TEST(DeskCodeDialog, BothThemesRender) {
  for (bool light : {false, true}) {
    qmtest::ThemeScope theme(light);
    CDeskCodeDialog dialog(nullptr, QStringLiteral("小王的电脑"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("查看桌面"));
    EXPECT_EQ(dialog.Body()->text(), QStringLiteral("要查看 小王的电脑 的桌面，请输入它「设置 → 查看桌面授权码」里的 6 位数字"));
    EXPECT_EQ(dialog.OkButton()->Style(), CFlatButton::kPrimary);
    EXPECT_EQ(dialog.CancelButton()->Style(), CFlatButton::kNormal);
    EXPECT_EQ(dialog.OkButton()->property("commandId").toInt(), 1);
    EXPECT_EQ(dialog.CancelButton()->property("commandId").toInt(), 2);
    dialog.Edit()->setText("1234");
    QImage shot = qmtest::Grab(dialog);
    shot.save(ShotDir() + (light ? "/code-dialog-light.png" : "/code-dialog-dark.png"));
    EXPECT_TRUE(qmtest::ColorNear(shot, 3, 3, light ? RGB(0xF6, 0xF8, 0xFB) : RGB(0x0F, 0x13, 0x19)));
    QPoint inEdit = dialog.Edit()->geometry().topLeft() + QPoint(3, 3);
    EXPECT_TRUE(qmtest::ColorNear(shot, inEdit.x(), inEdit.y(), light ? RGB(0xED, 0xF2, 0xF8) : RGB(0x1B, 0x21, 0x2B), 2));
  }
}

}  // namespace
