// The NAS create form: two site templates chosen by click, the folder to share with its disk line and the site's
// name; creating makes the folder and the template's sub-folders and asks the main window to start the server.
// Also the place of nas.json and the probe that tells whether a member runs a NAS.
#pragma once
#include <QFont>
#include <QString>
#include <QWidget>

#include "console/fileshare/side_window_seams.h"
#include "ui/flat_button.h"
#include "ui/rect.h"

class QLineEdit;

enum : int {
  IDC_NAS_FOLDER = 1271,
  IDC_NAS_BROWSE = 1272,
  IDC_NAS_NAME = 1273,
  IDC_NAS_CREATE = 1274,
  IDC_NAS_CANCEL = 1275,
};

// The port the NAS of every member listens on.
constexpr int kNasSitePort = 9750;

struct NasTemplate {
  const char* label;
  const char* cardText;
  const char* subFolders[4];
};
extern const NasTemplate kNasTemplates[2];

// What the form needs of the main window.
class NasHost {
 public:
  virtual ~NasHost() = default;
  // The main window itself: owner of the form, which opens centred over it.
  virtual QWidget* HostWindow() = 0;
  // Starts the server with these settings, records them and reports success or failure itself.
  virtual void SetNasRunning(bool on, const QString& root, const QString& templateLabel, const QString& name) = 0;
  virtual QString NasUrl() = 0;
};

// nas.json in the machine folder (made on the way; the per-user state folder when it cannot be made).
QString NasConfigPath();
// Whether a member answers HTTP on its NAS port; any answer counts, a refusal included.
bool ProbePeerNas(const QString& ip, int port = kNasSitePort);
// The folder picker with its title; the folder changes only when one was picked.
bool PickFolder(SidePrompter& prompter, QWidget* owner, QString& folder);
// Card i of the template choice for a client width.
Rect TemplateCardRect(int index, int width);

class CNasCreateWnd : public QWidget {
 public:
  CNasCreateWnd(SidePrompter* prompter, DesktopShell* shell);
  ~CNasCreateWnd() override;

  // Creates the form on the first call (taking the folder and name), then shows it centred over the main window.
  void Open(NasHost* mainWindow, const QString& folder, const QString& name);
  bool IsCreated() const { return created; }
  void UpdateDiskLine();
  void OnBrowse();
  void OnCreateNas();
  void OnCancel();

  int SelectedTemplate() const { return selectedTemplate; }
  const QString& DiskLine() const { return diskLine; }
  QLineEdit* FolderEdit() const { return folderEdit; }
  QLineEdit* NameEdit() const { return nameEdit; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  bool CreateControls();
  void GetMessageMap();
  void ApplyTheme();
  void Layout(int width, int height);

  SidePrompter* prompter;
  DesktopShell* shell;
  NasHost* owner = nullptr;
  bool created = false;
  QLineEdit* folderEdit = nullptr;
  QLineEdit* nameEdit = nullptr;
  CFlatButton browseButton, createButton, cancelButton;
  QFont fontBody, fontTitle, fontSmall, fontCardTitle, fontCardText;
  int selectedTemplate = 0;
  QString diskLine;
};
