// The file-share window: sends one file at a time to an online member of the current network, keeps the history
// of this run's sends, and manages the files members sent to this machine in the receive directory.
#pragma once
#include <QFont>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <ctime>
#include <vector>

#include "console/fileshare/side_window_seams.h"
#include "ui/flat_button.h"
#include "ui/list_navigation.h"
#include "ui/rect.h"
#include "ui/window_handles.h"

class QTreeWidget;

// A send's result, posted to the window (same number as another message of the main window).
constexpr int WM_APP_FILE_SENT = WM_APP + 5;

// Command ids.
enum : int {
  IDC_SHARE_RECEIVED_LIST = 1241,
  IDC_SHARE_REFRESH = 1242,
  IDC_SHARE_OPEN = 1243,
  IDC_SHARE_SHOW_IN_FOLDER = 1244,
  IDC_SHARE_DELETE = 1245,
  IDC_SHARE_CLEAR = 1246,
  IDC_SHARE_CHOOSE_FILE = 1282,
  IDC_SHARE_SEND = 1283,
  IDC_SHARE_CLOSE = 1284,
  IDC_SHARE_HISTORY_LIST = 1285,
};

// What the window needs of the main window. SendFileToPeer runs on the window's send worker.
struct FileSendResult;

class FileShareHost {
 public:
  virtual ~FileShareHost() = default;
  // The main window itself: owner of the file-share window, which opens centred over it.
  virtual QWidget* HostWindow() = 0;
  // Sends the file to the member on one of the host's workers, which posts WM_APP_FILE_SENT with `result` (its ok
  // and error filled) to `reply` when the send ends. False when the host starts no more workers (it is closing).
  virtual bool StartFileSend(const QString& memberKey, const QString& path, const FileSendResult& result,
                             WindowHandle reply) = 0;
};

struct ShareMember {
  QString key;    // the member's node address; what the send passes on
  QString label;  // name (or address) " · " virtual IP
};

struct ReceivedFileRow {
  QString name;
  int64_t size = 0;
  QString timeText;
  timespec lastWrite{};
};

struct FileSendResult {
  bool ok = false;
  QString memberName;
  QString fileName;
  QString error;
};

// Every rectangle of the window for a client size and member count, in pixels as they stand (no DPI scaling).
struct FileShareLayout {
  Rect sendLabel, channelLabel, receivedLabel, receivedSummary, sendStatus, fileBox, receivedHeader, historyHeader;
  Rect memberBox;
  Rect historyList, receivedList;
  Rect chooseFile, send, open, showInFolder, refresh, deleteReceived, clearReceived, close;
  int receivedFirstColumn = 0;
};
// showTextWidth: what the show-in-folder button needs for its text; the button grows past its third of the row
// only when the text needs it, and the two beside it share the rest.
FileShareLayout ComputeFileShareLayout(int width, int height, int memberCount, int showTextWidth = 0);
// Rows of the member box that fit (at least 1).
int MemberVisibleRows(const Rect& memberBox);
// The scroll position brought into range for the member count.
int ClampFirstVisibleMember(int first, int members, int visible);
// Scroll-bar thumb of the member box (empty when every member fits).
Rect MemberScrollThumb(const Rect& memberBox, int members, int firstVisible);

// The default receive directory: "received" in the machine folder.
QString ReceiveDirPath();
// Local time as "%04d-%02d-%02d %02d:%02d"; empty when the conversion fails.
QString FormatFileTime(const timespec& time);

class CFileShareWnd : public QWidget {
 public:
  CFileShareWnd(SidePrompter* prompter, DesktopShell* shell);
  ~CFileShareWnd() override;

  // Creates the window on first use, then takes the members and receive directory, refreshes and shows it.
  void CreateShareWindow(FileShareHost* mainWindow, const QString& receiveDir, const std::vector<ShareMember>& members);
  bool IsCreated() const { return created; }
  void RefreshReceived();
  void AddHistoryRow(const QString& memberName, const QString& fileName, const QString& result);
  QString SelectedReceivedPath(bool& found) const;
  WindowHandle Handle() const { return handleEntry.Get(); }

  // Handlers, by command.
  void OnChooseFile();
  void OnSend();
  void OnRefreshReceived();
  void OnOpenReceived();
  void OnShowInFolder();
  void OnDeleteReceived();
  void OnClearReceived();
  void OnCloseWindow();
  void OnFileSent(FileSendResult& result);

  // State, read by tests.
  const std::vector<ShareMember>& Members() const { return members; }
  const QString& ReceiveDir() const { return receiveDir; }
  const QString& ReceivedSummary() const { return receivedSummary; }
  const QString& SendStatus() const { return sendStatus; }
  const QString& ChosenFile() const { return chosenFile; }
  const std::vector<QString>& ReceivedNames() const { return receivedNames; }
  int64_t ReceivedTotalBytes() const { return receivedTotalBytes; }
  int SelectedMember() const { return selectedMember; }
  int HoverMember() const { return hoverMember; }
  int FirstVisibleMember() const { return firstVisibleMember; }
  bool Sending() const { return sending; }
  const FileShareLayout& Layout() const { return layout; }
  QTreeWidget* ReceivedList() const { return receivedList; }
  QTreeWidget* HistoryList() const { return historyList; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void customEvent(QEvent* event) override;

 private:
  bool CreateControls();
  void GetMessageMap();
  void ApplyTheme();
  void LayoutFor(int width, int height);
  void CentreOnOwner();
  int MemberRowAt(int y) const;
  void DrawMemberBox(QPainter& painter);
  void DrawHeaderStrips(QPainter& painter);

  ScopedWindowHandle handleEntry;  // first member: leaves the table before anything else goes
  SidePrompter* prompter;
  DesktopShell* shell;
  FileShareHost* owner = nullptr;
  bool created = false;

  std::vector<ShareMember> members;
  QString receiveDir;
  QString receivedSummary;
  QString sendStatus;
  QString chosenFile;
  FileShareLayout layout;
  QTreeWidget* receivedList = nullptr;
  QTreeWidget* historyList = nullptr;
  int selectedMember = 0;
  int hoverMember = -1;
  int firstVisibleMember = 0;
  CFlatButton chooseButton, sendButton, openButton, showButton, refreshButton, deleteButton, clearButton,
      closeButton;
  QFont fontBody, fontTitle, fontSmall, fontBodyBold;
  std::vector<QString> receivedNames;
  int64_t receivedTotalBytes = 0;
  // A send runs on a worker of the host, which reaches this window only through its handle.
  bool sending = false;
  WheelAccumulator wheel;  // the member box's wheel steps
};
