// The NAS create form driven through its controls, with recording boxes and shell, and a main window that starts
// the real NAS server on a loopback port.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console/nas/nas_create_wnd.h"
#include "ui/theme.h"
#include "services/nas/nas_server.h"
#include "tests/services/filetransfer/transfer_test_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/gui/side_window_fakes.h"

namespace fs = std::filesystem;

namespace {

// The probe honours the desktop's proxy settings; the loopback servers here are reached without one.
const bool kNoProxy = [] {
  // The variables are removed during static initialisation, so no test can start a request while
  // they are still set.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  return true;
}();

struct TempDir : qmtest::TempDir {
  TempDir() : qmtest::TempDir("qm-nasform") {}
};

// libcurl may deliver one body in several pieces, so each piece is appended. The return value must
// equal the bytes offered: a smaller count makes libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A GET with extra header lines (`headers`, may be empty).
long HttpGet(const std::string& url, std::string* body, const std::vector<std::string>& headers = {}) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps only a pointer to this list, so it has to outlive the transfer and is freed
  // after the handle. With no headers it stays null, which curl_slist_free_all accepts.
  struct curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  // Stays 0 when the transfer fails or passes the 5 second limit, so a caller comparing with 200
  // sees a failure and not a stale code.
  long code = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  return code;
}

// The main window's part: starts the real server on a loopback port the system picks.
class NasRecordingHost : public NasHost {
 public:
  NasRecordingHost() { window.setGeometry(100, 50, 1200, 780); }
  QWidget* HostWindow() override { return &window; }
  // Each request is recorded before the start is tried, so a failed start still leaves its entry
  // in calls. Nothing is returned to the form; the reason is kept in lastError for the test's own
  // message.
  void SetNasRunning(bool on, const QString& root, const QString& label, const QString& name) override {
    calls.push_back({root, label, name});
    EXPECT_TRUE(on);
    qm::NasConfig config;
    // An empty startRoot means the folder the form passed is used; a non-empty one replaces it for
    // the server only, while calls still holds the form's folder.
    config.root = startRoot.isEmpty() ? root.toStdString() : startRoot.toStdString();
    config.templateLabel = label.toStdString();
    config.name = name.toStdString();
    // Port 0 lets the system choose a free port, so the real number is known only from the
    // server's status after the start.
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    std::string error;
    if (!qm::StartNas(config, error)) lastError = error;
  }
  // The port is read from the status on each call and not stored, so the address follows the
  // server that was started last.
  QString NasUrl() override {
    return QStringLiteral("http://127.0.0.1:%1/").arg(qm::MakeNasStatusJson().Get("port").AsInt());
  }
  struct Call {
    QString root, label, name;
  };
  QWidget window;
  std::vector<Call> calls;
  QString startRoot;  // when set, the server is started on this root instead (empty string: a failed start)
  std::string lastError;
};

// Member order matters: the form receives pointers to the prompter and the shell, so they are
// built before it and destroyed after it. The tests declare their TempDir before the Fixture, so
// the server is stopped before the folder's destructor runs.
struct Fixture {
  RecordingPrompter prompter;
  RecordingShell shell;
  NasRecordingHost host;
  CNasCreateWnd form{&prompter, &shell};
  Fixture() {
    // With this attribute a shown widget counts as visible to isVisible() and takes mouse events,
    // but no window appears on the desktop.
    form.setAttribute(Qt::WA_DontShowOnScreen);
    host.window.setAttribute(Qt::WA_DontShowOnScreen);
    host.window.show();
  }
  ~Fixture() { qm::StopNas(); }
  // Finds the button by its command id and not by its position, so a layout change does not affect
  // it. An unknown id records a failure, but the calling test goes on.
  void Press(int id) {
    for (CFlatButton* button : form.findChildren<CFlatButton*>())
      if (button->CommandId() == id) return QTest::mouseClick(button, Qt::LeftButton);
    ADD_FAILURE() << "no button " << id;
  }
};

// Answers one connection with a refusal, as a NAS does towards a machine it does not admit.
class RefusingResponder {
 public:
  // The address is zeroed, so the port is 0 and the system picks one, which getsockname reads
  // back. The socket listens before the thread starts, so a client can connect even if accept has
  // not been reached yet.
  RefusingResponder() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 1);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
      int client = accept(fd, nullptr, nullptr);
      // accept fails here when the destructor shuts the socket down before any client came; the
      // thread then just ends.
      if (client < 0) return;
      char buffer[2048];
      (void)!recv(client, buffer, sizeof buffer, 0);
      // The length sent is sizeof reply - 1, which leaves out the terminating zero. MSG_NOSIGNAL
      // keeps a client that has already hung up from ending the test process with SIGPIPE.
      const char reply[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
      close(client);
    });
  }
  ~RefusingResponder() {
    // The shutdown wakes a thread still blocked in accept; without it the join would wait forever
    // if nobody connected. The descriptor is closed only after the join, so its number cannot be
    // reused while the thread may still use it.
    shutdown(fd, SHUT_RDWR);
    thread.join();
    close(fd);
  }
  int fd = -1;
  int port = 0;
  std::thread thread;
};


}  // namespace

TEST(NasCreateForm, CardRectanglesAndClicks) {
  // The margins are 22 on each side and the gap is 14, together 58. At width 620 a card is (620 -
  // 58) / 2 = 281 wide: the first spans 22 to 303, the second starts at 303 + 14 = 317 and ends at
  // 598.
  EXPECT_EQ(TemplateCardRect(0, 620), Rect(22, 96, 303, 174));
  EXPECT_EQ(TemplateCardRect(1, 620), Rect(317, 96, 598, 174));
  EXPECT_EQ(TemplateCardRect(1, 501), Rect(257, 96, 478, 174));  // odd width: (501 - 58) / 2 = 221

  TempDir dir;
  Fixture f;
  f.form.Open(&f.host, QString::fromStdString(dir.path.string()), QString());
  ASSERT_TRUE(f.form.IsCreated());
  // Centred over the host window at (100, 50) sized 1200 by 780: 100 + (1200 - 620) / 2 = 390 and
  // 50 + (780 - 468) / 2 = 206.
  EXPECT_EQ(f.form.geometry(), QRect(390, 206, 620, 468));
  EXPECT_EQ(f.form.windowTitle(), QStringLiteral("创建 NAS 服务"));
  // An empty name argument gives the default name.
  EXPECT_EQ(f.form.NameEdit()->text(), QStringLiteral("Quelmora NAS"));
  struct Click {
    int x, y, selected;
  };
  // The clicks build on each other. x = 310 falls in the gap between 303 and 317 and y = 180 lies
  // below the bottom edge at 174, so both keep the earlier choice. (597, 173) follows a click on
  // the first card, so it must really switch the choice to the second.
  for (const Click& c : {Click{310, 120, 0}, Click{320, 120, 1}, Click{320, 180, 1}, Click{25, 100, 0},
                         Click{597, 173, 1}, Click{598, 173, 1}}) {
    QTest::mouseClick(&f.form, Qt::LeftButton, Qt::NoModifier, QPoint(c.x, c.y));
    EXPECT_EQ(f.form.SelectedTemplate(), c.selected) << c.x << "," << c.y;
  }
  // The selected card is framed in the accent colour, the other in the border colour.
  QImage picture = f.form.grab().toImage();
  // Both samples lie on the left edge of a card, x = 317 and x = 22, at a height well away from
  // the corners.
  EXPECT_EQ(FromQColor(picture.pixelColor(317, 130)), ThemeAccent());
  EXPECT_EQ(FromQColor(picture.pixelColor(22, 130)), ThemeBorder());

  // Cancel and reopen: choice, folder and name stay; the new arguments are not taken.
  f.form.NameEdit()->setText(QStringLiteral("家里"));
  f.Press(IDC_NAS_CANCEL);
  EXPECT_FALSE(f.form.isVisible());
  f.form.Open(&f.host, QStringLiteral("/elsewhere"), QStringLiteral("other"));
  EXPECT_TRUE(f.form.isVisible());
  EXPECT_EQ(f.form.SelectedTemplate(), 1);
  EXPECT_EQ(f.form.FolderEdit()->text(), QString::fromStdString(dir.path.string()));
  EXPECT_EQ(f.form.NameEdit()->text(), QStringLiteral("家里"));
  EXPECT_TRUE(f.host.calls.empty());

  // The name takes at most 24 characters.
  f.form.NameEdit()->clear();
  QTest::keyClicks(f.form.NameEdit(), QString(25, QLatin1Char('n')));
  EXPECT_EQ(f.form.NameEdit()->text().size(), 24);
}

TEST(NasCreateForm, DiskLineFollowsOpeningAndBrowse) {
  TempDir dir;
  Fixture f;
  f.form.Open(&f.host, QString(), QString());
  EXPECT_EQ(f.form.DiskLine(), QStringLiteral("先选一个存放目录，NAS 里的文件都放在这里"));
  // Typing changes nothing until the next opening or browse.
  f.form.FolderEdit()->setText(QString::fromStdString((dir.path / "not-yet").string()));
  EXPECT_EQ(f.form.DiskLine(), QStringLiteral("先选一个存放目录，NAS 里的文件都放在这里"));
  // The folder argument is empty again, but the form keeps the typed path, so the line now
  // describes a folder that does not exist.
  f.form.Open(&f.host, QString(), QString());
  EXPECT_EQ(f.form.DiskLine(), QStringLiteral("这个目录还读不到磁盘信息，确认路径是否存在"));

  // An empty result from the prompter stands for a picker closed without a choice.
  f.prompter.nextFolder.clear();
  f.Press(IDC_NAS_BROWSE);  // cancelled picker: nothing changes
  ASSERT_EQ(f.prompter.folderTitles.size(), 1u);
  EXPECT_EQ(f.prompter.folderTitles[0], QStringLiteral("选择 NAS 存放目录"));
  EXPECT_EQ(f.form.FolderEdit()->text(), QString::fromStdString((dir.path / "not-yet").string()));
  f.prompter.nextFolder = QString::fromStdString(dir.path.string());
  f.Press(IDC_NAS_BROWSE);
  EXPECT_EQ(f.form.FolderEdit()->text(), f.prompter.nextFolder);
  EXPECT_TRUE(f.form.DiskLine().startsWith(QStringLiteral("该磁盘空闲 "))) << f.form.DiskLine().toStdString();
  EXPECT_TRUE(f.form.DiskLine().contains(QStringLiteral(" / 共 ")));
}

TEST(NasCreateForm, RefusedFoldersStartNothing) {
  TempDir dir;
  Fixture f;
  f.form.Open(&f.host, QString(), QString());
  struct Case {
    QString folder;
    const char* text;
    SideBoxIcon icon;
  };
  const Case cases[] = {
      {QStringLiteral("   "), "先选一个存放目录", SideBoxIcon::Warning},
      {QString::fromStdString((dir.path / "missing" / "NAS").string()), "这个目录建不出来，换一个位置再试",
       SideBoxIcon::Error},
  };
  // Both cases run on the same open form, since a refusal leaves it visible with the text exactly
  // as typed, blanks included.
  for (const Case& c : cases) {
    f.form.FolderEdit()->setText(c.folder);
    f.Press(IDC_NAS_CREATE);
    ASSERT_FALSE(f.prompter.boxes.empty());
    EXPECT_EQ(f.prompter.LastText(), QString::fromUtf8(c.text));
    EXPECT_EQ(f.prompter.boxes.back().caption, QStringLiteral("创建 NAS"));
    EXPECT_EQ(f.prompter.boxes.back().icon, c.icon);
    EXPECT_TRUE(f.form.isVisible());
    EXPECT_EQ(f.form.FolderEdit()->text(), c.folder);
  }
  EXPECT_TRUE(f.host.calls.empty());
  // The parent is missing too, and the form must not create it on the way to a folder it then
  // refuses.
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
  EXPECT_FALSE(qm::IsNasRunning());
}

TEST(NasCreateForm, CreateMakesFoldersStartsServesAndStopsFromItsPage) {
  TempDir dir;
  // A typed folder is a path and nothing else: shell syntax in it names a folder.
  const fs::path root = dir.path / "share $(touch pwned); x";
  fs::create_directory(root);
  // One of the template's folders already exists with a file in it, which shows that creating the
  // set keeps what is there.
  fs::create_directory(root / "视频");
  std::ofstream(root / "视频" / "keep.mp4") << "movie";
  Fixture f;
  f.form.Open(&f.host, QString::fromStdString(root.string()), QString());
  // A name of blanks only counts as no name, so the host is given the default.
  f.form.NameEdit()->setText(QStringLiteral("  "));
  f.Press(IDC_NAS_CREATE);
  ASSERT_EQ(f.host.calls.size(), 1u);
  EXPECT_EQ(f.host.calls[0].root, QString::fromStdString(root.string()));
  EXPECT_EQ(f.host.calls[0].label, QStringLiteral("娱乐型"));
  EXPECT_EQ(f.host.calls[0].name, QStringLiteral("Quelmora NAS"));
  for (const char* sub : {"视频", "音乐", "照片", "其他"}) EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  EXPECT_TRUE(fs::exists(root / "视频" / "keep.mp4"));
  EXPECT_FALSE(fs::exists(dir.path / "pwned"));
  // A relative path, since a command run by a shell would leave its file in the working directory
  // of the test process.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(f.form.isVisible());
  ASSERT_TRUE(qm::IsNasRunning()) << f.host.lastError;
  ASSERT_EQ(f.shell.urls.size(), 1u);
  EXPECT_EQ(f.shell.urls[0], f.host.NasUrl());

  // The site serves the folder; the probe sees it; its own page stops it.
  const int port = qm::MakeNasStatusJson().Get("port").AsInt();
  std::string page;
  EXPECT_EQ(HttpGet(f.host.NasUrl().toStdString(), &page), 200);
  EXPECT_NE(page.find("Quelmora NAS"), std::string::npos);
  std::string listing;
  EXPECT_EQ(HttpGet(f.host.NasUrl().toStdString() + "net?path=", &listing), 200);
  EXPECT_NE(listing.find("视频"), std::string::npos) << listing;
  EXPECT_TRUE(ProbePeerNas(QStringLiteral("127.0.0.1"), port));
  // The stop request carries a header that browsers add by themselves and curl does not, so it is
  // passed explicitly.
  std::string stopped;
  // As the page's stop link asks (a same-origin fetch).
  EXPECT_EQ(HttpGet(f.host.NasUrl().toStdString() + "ctl/stop", &stopped, {"Sec-Fetch-Site: same-origin"}), 200);
  // The reply can arrive before the server has finished stopping, so its state is polled for up to
  // 100 times 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && qm::IsNasRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(qm::IsNasRunning());
  EXPECT_FALSE(ProbePeerNas(QStringLiteral("127.0.0.1"), port));
}

TEST(NasCreateForm, OfficeTemplateAndAFailedStart) {
  TempDir dir;
  Fixture f;
  f.host.startRoot = QString::fromStdString((dir.path / "no" / "such").string());  // the server cannot start
  f.form.Open(&f.host, QString::fromStdString(dir.path.string()), QStringLiteral("Office"));
  // x = 400 lies within the second card, which spans 317 to 598.
  QTest::mouseClick(&f.form, Qt::LeftButton, Qt::NoModifier, QPoint(400, 120));
  f.Press(IDC_NAS_CREATE);
  ASSERT_EQ(f.host.calls.size(), 1u);
  EXPECT_EQ(f.host.calls[0].label, QStringLiteral("办公型"));
  EXPECT_EQ(f.host.calls[0].name, QStringLiteral("Office"));
  // The template's folders are made in the folder chosen in the form, so they exist although the
  // server was given another root and did not start.
  for (const char* sub : {"文档", "项目", "备份", "共享"}) EXPECT_TRUE(fs::is_directory(dir.path / sub)) << sub;
  EXPECT_FALSE(qm::IsNasRunning());
  EXPECT_TRUE(f.shell.urls.empty());  // no browser for a site that does not run
  EXPECT_FALSE(f.form.isVisible());
}

TEST(NasProbe, AnswersRefusalsAndSilence) {
  RefusingResponder refusing;
  // The responder answers a single connection and this probe uses it up, so another probe
  // expecting an answer would need its own responder.
  EXPECT_TRUE(ProbePeerNas(QStringLiteral("127.0.0.1"), refusing.port));  // a 403 is an answer
  EXPECT_FALSE(ProbePeerNas(QStringLiteral("127.0.0.1"), qmtest::FreeTcpPort()));
  // Only an address: anything else never reaches a request.
  for (const char* text : {"", "localhost", "127.0.0.1/x", "127.0.0.1:80", "example.invalid", "1.2.3"})
    EXPECT_FALSE(ProbePeerNas(QString::fromUtf8(text), refusing.port)) << text;
}

TEST(NasConfig, PathInTheMachineFolder) {
  TempDir dir;
  setenv("QUELMORA_PROGRAMDATA", dir.path.c_str(), 1);
  EXPECT_EQ(NasConfigPath(), QString::fromStdString((dir.path / "Quelmora" / "nas.json").string()));
  // Asking for the path also creates the folder; the test itself never makes it.
  EXPECT_TRUE(fs::is_directory(dir.path / "Quelmora"));
  // The environment belongs to the whole process, so later tests would otherwise still be pointed
  // at this test's folder.
  unsetenv("QUELMORA_PROGRAMDATA");
}
