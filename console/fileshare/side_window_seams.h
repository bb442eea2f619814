// What the side windows (file sharing, NAS form) ask of the desktop, one interface each so tests answer the boxes
// and record what would have been opened: message boxes and pickers, and the shell's open and show-in-folder.
#pragma once
#include <QString>
#include <initializer_list>

class QWidget;
class QFont;
class CFlatButton;

enum class SideBoxIcon { Information, Warning, Error, Question };
enum class SideBoxButtons { Ok, YesNo };
enum class SideBoxResult { Ok, Yes, No, Cancel };

class SidePrompter {
 public:
  virtual ~SidePrompter() = default;
  virtual SideBoxResult MessageBox(QWidget* owner, const QString& text, const QString& caption, SideBoxIcon icon,
                                   SideBoxButtons buttons) = 0;
  // An existing file to open; false when the user cancels (path unchanged).
  virtual bool ChooseOpenFile(QWidget* owner, QString& path) = 0;
  // A folder of the file system; false when the user cancels or the path cannot be read (folder unchanged).
  virtual bool ChooseFolder(QWidget* owner, const QString& title, QString& folder) = 0;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // A file or folder with the program the desktop associates with it; false when nothing could open it.
  virtual bool OpenPath(const QString& path) = 0;
  virtual bool OpenUrl(const QString& url) = 0;
  // The file manager on the file's folder with the file selected (or only the folder when it cannot select).
  virtual bool ShowInFolder(const QString& path) = 0;
};

// The real ones: QMessageBox and QFileDialog; xdg-open through QDesktopServices and FileManager1 over D-Bus.
class QtSidePrompter : public SidePrompter {
 public:
  SideBoxResult MessageBox(QWidget* owner, const QString& text, const QString& caption, SideBoxIcon icon,
                           SideBoxButtons buttons) override;
  bool ChooseOpenFile(QWidget* owner, QString& path) override;
  bool ChooseFolder(QWidget* owner, const QString& title, QString& folder) override;
};

class XdgDesktopShell : public DesktopShell {
 public:
  bool OpenPath(const QString& path) override;
  bool OpenUrl(const QString& url) override;
  bool ShowInFolder(const QString& path) override;
};

// One flat button of a side window: its command id, text and style.
struct SideButtonSpec {
  CFlatButton* button;
  int id;
  const char* text;
  int style;
};
// Creates the buttons as children of the window in the font, with the light look of the current theme; false
// when one cannot be made.
bool CreateSideButtons(QWidget* window, const QFont& font, std::initializer_list<SideButtonSpec> buttons);
