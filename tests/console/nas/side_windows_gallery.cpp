// Renders the file-share window and the NAS create form in both themes into PNGs for people to look at:
// fileshare-dark.png, fileshare-light.png, nas-dark.png, nas-light.png in the given folder.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "console/fileshare/file_share_wnd.h"
#include "console/nas/nas_create_wnd.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"
#include "tests/support/gui/gallery_main.h"
#include "tests/support/gui/side_window_fakes.h"

namespace {

// Writes sample received files once, then for each theme builds a fresh host, fakes and both
// windows, fills them with rows that strain the layout, and grabs each window to an image. Host
// plays the main window for both: a file send is answered by posting a copy of the caller's
// result, with ok set, to the reply window, so nothing is sent. The global theme flag is set
// before the windows of a pass are built. A failed save is counted and does not stop the rest, but
// makes the exit code 1.
class Host : public FileShareHost, public NasHost {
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

}  // namespace

int main(int argc, char** argv) {
  return qmtest::RunGallery(argc, argv, "side-windows-gallery <folder>", [&](const QString& out) {
    namespace fs = std::filesystem;
    const fs::path received = fs::path(argv[1]) / "received";
    fs::create_directories(received);
    const char* names[] = {"会议纪要-第三季度.docx", "<b>not bold</b>.txt", "photo_2026-12-24.jpg",
                           "a very long file name that will not fit into the first column of the list.zip"};
    int size = 900;
    for (const char* name : names) {
      // A name with a slash cannot be a file name, and the closing tag in the second one has one,
      // so that file is stored as plain.txt. Sizes grow sevenfold, 900, 6300, 44100 and 308700
      // bytes, to vary the size texts.
      std::ofstream(received / fs::path(std::string(name).find('/') == std::string::npos ? name : "plain.txt"))
          << std::string(static_cast<size_t>(size), 'x');
      size *= 7;
    }

    int failures = 0;
    for (int light = 0; light < 2; ++light) {
      LightTheme = static_cast<unsigned char>(light);
      Host host;
      host.window.setAttribute(Qt::WA_DontShowOnScreen);
      host.window.setGeometry(0, 0, 1200, 780);
      host.window.show();
      RecordingPrompter prompter;
      RecordingShell shell;

      CFileShareWnd share(&prompter, &shell);
      share.setAttribute(Qt::WA_DontShowOnScreen);
      std::vector<ShareMember> members;
      // Member 1 carries markup in its name, which should show as plain characters. The label goes
      // in first and the address second, so member 0 reads 成员-0 · 10.147.17.20.
      for (int i = 0; i < 6; ++i)
        members.push_back({QString::number(0x1a2b3c4d00 + i, 16),
                           QStringLiteral("%1 · 10.147.17.%2").arg(i == 1 ? QStringLiteral("<i>办公室电脑</i>")
                                                                          : QStringLiteral("成员-%1").arg(i))
                               .arg(20 + i)});
      share.CreateShareWindow(&host, QString::fromStdString(received.string()), members);
      prompter.nextFile = QString::fromStdString((received / names[0]).string());
      share.OnChooseFile();
      share.AddHistoryRow(QStringLiteral("成员-0"), QStringLiteral("报告.pdf"), QStringLiteral("已发送"));
      share.AddHistoryRow(QStringLiteral("<i>办公室电脑</i>"), QStringLiteral("setup.tar.gz"), QStringLiteral("失败"));
      // Selects the second row so the picture also shows how a selected row is painted.
      share.ReceivedList()->setCurrentItem(share.ReceivedList()->topLevelItem(1));
      const QString shareFile = out + QStringLiteral("/fileshare-%1.png").arg(light ? "light" : "dark");
      if (!share.grab().save(shareFile)) ++failures;

      CNasCreateWnd nas(&prompter, &shell);
      nas.setAttribute(Qt::WA_DontShowOnScreen);
      nas.Open(&host, QString::fromStdString(received.string()), QString());
      const QString nasFile = out + QStringLiteral("/nas-%1.png").arg(light ? "light" : "dark");
      if (!nas.grab().save(nasFile)) ++failures;
      std::printf("%s\n%s\n", qPrintable(shareFile), qPrintable(nasFile));
    }
    return failures == 0 ? 0 : 1;
  });
}
