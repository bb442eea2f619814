// The window of a running conference on this console, as host or as member: chat, participants, camera, voice
// and the notices of the broadcast feed. Facets: conf_wnd.cpp (creation, start, join, notices, closing),
// conf_wnd_paint.cpp (layout, painting, mouse), conf_wnd_chat.cpp (chat, commands, engine events).
#pragma once
#include <QFont>
#include <QImage>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "conference/engine/conference_client.h"
#include "conference/engine/conference_host.h"
#include "conference/window/conf_layout.h"
#include "ui/flat_button.h"
#include "ui/window_handles.h"

class ConfMainFrame;
class ConfPrompter;
class CImageViewer;
class CConfWnd;

constexpr int WM_APP_CONF_FRAME = WM_APP + 0x1E;
constexpr int WM_APP_CONF_EVENT = WM_APP + 0x20;
constexpr int WM_APP_SNIP_DONE = WM_APP + 0x21;

enum ChatRowKind : int32_t { kChatText = 0, kChatPicture = 1, kChatFile = 2, kChatNotice = 3 };

struct ConfChatRow {
  QString time;
  QString sender;
  QString text;
  bool mine = false;
  int32_t kind = kChatText;
  QImage picture;
  int32_t pictureWidth = 0, pictureHeight = 0;
  QString path;
  int64_t fileSize = 0;
  int32_t percent = 100;
  bool done = true;
};

struct ChatPictureHit {
  Rect rect;
  QImage picture;
  int32_t width = 0, height = 0;
  QString caption;
};

// How the window builds its engines (tests pick free ports, loopback and no devices).
struct ConfWndOptions {
  qmconf::ConfHostOptions host;
  qmconf::ConfClientOptions client;
};

// Hands engine reports to the window's thread through the handle table; never touches the widget.
class ConfWindowSink : public qmconf::ConfEventSink {
 public:
  void SetHandle(WindowHandle h) { handle = h; }
  bool PostEvent(std::unique_ptr<qmconf::ConfEvent> event) override;
  void PostFrame() override;

 private:
  std::atomic<WindowHandle> handle{0};
};

// The chat input: a plain multi-line edit, at most 8000 characters.
class CConfEdit : public QPlainTextEdit {
 public:
  explicit CConfEdit(QWidget* parent = nullptr);
  static constexpr int kMaxChars = 8000;
};

class CConfWnd : public QWidget {
 public:
  // Pictures the chat list keeps decoded: a member can send tiny JPEGs that decode to 64 MiB each, and every
  // console gets them, so the oldest picture rows go beyond these. Forty of the largest pictures this system
  // sends (1200 x 1200) fit, as many as the host's history replays.
  static constexpr size_t kPictureRowsMax = 200;
  static constexpr size_t kPictureRowBytesMax = 256u * 1024 * 1024;
  // The decoded bytes the picture rows hold.
  size_t PictureRowBytes() const;

  explicit CConfWnd(ConfPrompter* prompter, ConfWndOptions options = ConfWndOptions());
  ~CConfWnd() override;

  bool CreateConfWindow(ConfMainFrame* mainFrame);
  bool StartAsHost(ConfMainFrame* mainFrame, const QString& code, const QString& hostName);
  // hostNode: the node that sent the start notice; only its "stop" ends this member's conference.
  bool JoinAsMember(ConfMainFrame* mainFrame, const QString& code, const QString& hostIp, const QString& hostName,
                    const QString& ownName, const QString& hostNode);
  // A feed line of the conference's network and the node and name the feed gives as its sender.
  void HandleFeedTag(const QString& line, const QString& senderNode, const QString& senderName);
  void EndConference(const QString& reason, bool sendNotice);
  void SendNotice(const QString& line);
  void BringToFront();
  void Layout();

  // Chat rows (also used by the notices).
  void AddTextRow(const QString& sender, const QString& text, bool mine);
  void AddNoticeRow(const QString& text);
  void AddOwnPictureRow(const std::vector<uint8_t>& jpeg, int32_t width, int32_t height);
  void AddOwnFileRow(const QString& path);
  void UpdateMediaButtons();
  void RefreshMembers();
  void RefreshCameraFrame();
  void SendChatText();
  void InsertEmoji(const QString& symbol);

  // Commands.
  void OnSendText() { SendChatText(); }
  void OnToggleCamera();
  void OnToggleMic();
  void OnEndOrLeave();
  void OnSendPicture();
  void OnEmoji();
  void OnSendFile();
  void OnScreenshot();
  void OnToggleStyle();
  void OnClearChat();
  void OnClose();
  void ToggleMaximize();

  // Posted messages.
  void OnEngineEvent(std::unique_ptr<qmconf::ConfEvent> event);
  void OnCameraFrame();
  void OnSnipDone(intptr_t sequence, std::unique_ptr<QImage> picture);

  // Renders the whole client area as it paints it.
  QImage RenderToImage();
  const ConfLayout& LayoutRects() const { return m_rc; }

  WindowHandle Handle() const { return m_handle.Get(); }
  bool IsActive() const { return m_active; }
  bool IsHost() const { return m_isHost; }
  const QString& Code() const { return m_code; }
  bool IsDestroyed() const { return m_destroyed; }
  const std::vector<ConfChatRow>& ChatRows() const { return m_chatRows; }
  const std::vector<qmconf::ConfMemberInfo>& Members() const { return m_members; }
  CConfEdit* Edit() const { return m_edit; }
  CFlatButton* Button(int id) const;
  qmconf::ConferenceHost& Host() { return m_host; }
  qmconf::ConferenceClient& Client() { return m_client; }
  CImageViewer* Viewer() const { return m_viewer; }
  int ScrollOffset() const { return m_scrollOffset; }
  const std::vector<ChatPictureHit>& PictureHits() const { return m_pictureHits; }
  int ScrollMax() const { return m_scrollMax; }

  // The delay between hiding the window and capturing the screen (tests shorten it).
  int m_snipDelayMs = 180;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void closeEvent(QCloseEvent*) override;
  void timerEvent(QTimerEvent*) override;
  void customEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void leaveEvent(QEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  // Whether the host lets this address reach the hello: a member of the conference's own network.
  bool AdmitsToHost(const std::string& ip);
  static qmconf::ConfHostOptions HostOptions(ConfWndOptions& o, CConfWnd* window);
  void OnDestroy();
  void DestroyWindow();
  void GetMessageMap();
  void ApplyEditColours();
  void StartRunning();
  void AddRow(ConfChatRow row);
  // Removes the oldest picture rows beyond the count or the bytes of the picture budget (the newest stays).
  void TrimPictureRows();
  void SendOwnPicture(const std::vector<uint8_t>& jpeg, int32_t width, int32_t height);
  void RepaintChat();

  // Painting.
  void PaintAll(QPainter& p);
  void PaintHeader(QPainter& p);
  void PaintCaptionButton(QPainter& p, const Rect& rc, int number, bool hovered);
  void PaintChatList(QPainter& p);
  void PaintChatRow(QPainter& p, const ConfChatRow& row, int top, int left, int right, int bubbleLimit, int dw,
                    int dh);
  void PaintStatusLine(QPainter& p);
  void PaintCamera(QPainter& p);
  void PaintCameraOff(QPainter& p);
  void PaintVoicePanel(QPainter& p);
  void PaintMemberTiles(QPainter& p);
  bool ThumbGeometry(int& length, int& thumb, int& free, int& thumbTop) const;
  int CaptionButtonAt(int x, int y) const;
  QString EngineStatusText();

  ScopedWindowHandle m_handle{this};
  ConfMainFrame* m_mainFrame = nullptr;
  ConfPrompter* m_prompter = nullptr;
  bool m_isHost = false;
  bool m_active = false;
  bool m_destroyed = false;
  bool m_created = false;
  int32_t m_ownMemberId = 0;
  QString m_code, m_ownName, m_hostName, m_hostIp, m_hostNode, m_networkId;
  // Read by the host's accept thread: the main window and the network the conference is announced in.
  std::atomic<ConfMainFrame*> m_memberFrame{nullptr};
  std::mutex m_admitLock;
  std::string m_admitNetwork;
  ConfWindowSink m_sink;
  qmconf::ConferenceHost m_host;
  qmconf::ConferenceClient m_client;
  std::vector<ConfChatRow> m_chatRows;
  std::vector<qmconf::ConfMemberInfo> m_members;
  int32_t m_scrollOffset = 0, m_scrollMax = 0, m_scrollPage = 0, m_scrollContent = 0;
  bool m_scrollDragging = false;
  int32_t m_scrollGrab = 0;
  std::vector<ChatPictureHit> m_pictureHits;
  bool m_micOn = true;
  bool m_maximized = false;
  QRect m_restoreGeometry;
  int32_t m_hoverButton = 0;
  int32_t m_snipSequence = 0;
  QImage m_cameraBitmap;
  int32_t m_cameraWidth = 0, m_cameraHeight = 0;
  int64_t m_cameraFrameCounter = -1;
  int m_timerId = 0;
  CConfEdit* m_edit = nullptr;
  CFlatButton *m_btnSend = nullptr, *m_btnPicture = nullptr, *m_btnEmoji = nullptr, *m_btnFile = nullptr,
              *m_btnSnip = nullptr, *m_btnCamera = nullptr, *m_btnMic = nullptr, *m_btnEnd = nullptr,
              *m_btnStyle = nullptr, *m_btnClear = nullptr;
  QFont m_fontTitle, m_fontHeading, m_fontBody, m_fontSmall, m_fontTiny, m_fontSymbol;
  CImageViewer* m_viewer = nullptr;
  ConfLayout m_rc;
};
