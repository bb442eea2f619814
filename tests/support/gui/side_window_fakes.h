// Recording stand-ins for the side windows' prompter and shell: boxes answered from a queue, pickers answered
// with a prepared path, and every shell call kept.
#pragma once
#include <QString>
#include <deque>
#include <vector>

#include "console/fileshare/side_window_seams.h"

struct RecordedBox {
  QString text;
  QString caption;
  SideBoxIcon icon;
  SideBoxButtons buttons;
};

// A test fills answers, nextFile and nextFolder before it runs the code under test, then reads the
// recorded calls. The QWidget parent is ignored, nothing is shown and no call waits for a user.
class RecordingPrompter : public SidePrompter {
 public:
  SideBoxResult MessageBox(QWidget*, const QString& text, const QString& caption, SideBoxIcon icon,
                           SideBoxButtons buttons) override {
    boxes.push_back({text, caption, icon, buttons});
    // With the queue empty, a YesNo box is answered No and any other box Ok, so an unprepared
    // question is declined. A queued answer is returned as it stands, without checking that it
    // fits the buttons.
    if (answers.empty()) return buttons == SideBoxButtons::YesNo ? SideBoxResult::No : SideBoxResult::Ok;
    SideBoxResult answer = answers.front();
    answers.pop_front();
    return answer;
  }
  bool ChooseOpenFile(QWidget*, QString& path) override {
    ++fileDialogs;
    // An empty nextFile acts as a cancelled dialog: the call still counts, but path keeps its old
    // value. A prepared path is not used up, so later calls return it again.
    if (nextFile.isEmpty()) return false;
    path = nextFile;
    return true;
  }
  bool ChooseFolder(QWidget*, const QString& title, QString& folder) override {
    folderTitles.push_back(title);
    if (nextFolder.isEmpty()) return false;
    folder = nextFolder;
    return true;
  }
  QString LastText() const { return boxes.empty() ? QString() : boxes.back().text; }

  std::vector<RecordedBox> boxes;
  std::deque<SideBoxResult> answers;
  QString nextFile;
  QString nextFolder;
  int fileDialogs = 0;
  std::vector<QString> folderTitles;
};

class RecordingShell : public DesktopShell {
 public:
  bool OpenPath(const QString& path) override {
    opened.push_back(path);
    // Only OpenPath can be made to fail; the path is recorded either way.
    return openSucceeds;
  }
  bool OpenUrl(const QString& url) override {
    urls.push_back(url);
    return true;
  }
  bool ShowInFolder(const QString& path) override {
    shown.push_back(path);
    return true;
  }
  std::vector<QString> opened, urls, shown;
  bool openSucceeds = true;
};
