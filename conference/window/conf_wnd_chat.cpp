// Conference window: chat rows, the user's commands, the engine's events and the 600 ms refresh.
#include <QDateTime>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdint>

#include "conference/engine/conf_pictures.h"
#include "conference/window/conf_images.h"
#include "conference/window/conf_prompter.h"
#include "conference/window/conf_wnd.h"
#include "conference/window/emoji_panel.h"
#include "conference/window/snip_overlay.h"

using namespace qmconf;

namespace {
// Keeps the chat rows and the window's cached state (members, camera picture, button labels) in
// step with the conference engine. User commands go to m_host or m_client, chosen by m_isHost, and
// what was sent comes back as an own row; engine reports enter through OnEngineEvent. New rows
// pass through AddRow, which enforces the limits, scrolls to the newest row and asks for a
// repaint. Nothing is drawn here: the code changes state and calls update(), and the painting
// reads that state later. Dropping rows must also clear m_pictureHits, which the last painting
// filled.
constexpr size_t kRowLimit = 500;
// Rows go in batches because erasing at the front of the vector moves the rest: the 501st row cuts
// the list to 401, and the next 100 additions need no erase.
constexpr size_t kRowTrim = 100;
const QString kPictureFilter = QStringLiteral("图片 (*.jpg *.jpeg *.png *.bmp *.gif);;所有文件 (*)");
const QString kFileFilter = QStringLiteral("所有文件 (*)");

// What a picture row says when its picture could not be decoded.
const QString kUndecodablePicture = QStringLiteral("图片无法显示（数据损坏或格式不支持）");

QString NowText() { return QDateTime::currentDateTime().toString(QStringLiteral("HH:mm")); }

QString FileNameOf(const QString& path) {
  int slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return slash < 0 ? path : path.mid(slash + 1);
}

// The fallback is returned when the file does not exist, so a row can keep a size it already had.
int64_t FileSizeOr(const QString& path, int64_t fallback) {
  QFileInfo info(path);
  return info.exists() ? info.size() : fallback;
}
}  // namespace

// Gives a null image for a missing bitmap, a side below 1 or a pixel buffer shorter than width x
// height x 4; 640 x 480 needs 1,228,800 bytes. The size_t cast comes first so that the product is
// not computed in 32 bits.
QImage ConfBitmapToImage(const ConfBitmap* bitmap) {
  if (!bitmap || bitmap->width < 1 || bitmap->height < 1 ||
      bitmap->pixels.size() < static_cast<size_t>(bitmap->width) * bitmap->height * 4)
    return QImage();
  // This image only borrows the bitmap's buffer. The deep copy returned below lets callers free
  // the bitmap straight away, as OnEngineEvent does.
  QImage view(bitmap->pixels.data(), bitmap->width, bitmap->height, bitmap->width * 4, QImage::Format_RGB32);
  return view.copy();
}

// Copies line by line, so a source whose lines are longer than width x 4 still gives tightly
// packed pixels. A null image gives a 0 x 0 bitmap without pixels.
ConfBitmap ImageToConfBitmap(const QImage& image) {
  ConfBitmap out;
  QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  out.width = rgb.width();
  out.height = rgb.height();
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* src = rgb.constScanLine(y);
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * out.width * 4;
    std::copy(src, src + out.width * 4, dst);
    // RGB32 does not use its fourth byte as alpha, so it is set to opaque for readers that do.
    for (int x = 0; x < out.width; ++x) dst[x * 4 + 3] = 255;
  }
  return out;
}

// Common entry for new rows. It may move or erase elements of m_chatRows, so a pointer to a row
// must not be used after this call.
void CConfWnd::AddRow(ConfChatRow row) {
  const bool picture = row.kind == kChatPicture;
  m_chatRows.push_back(std::move(row));
  if (picture) TrimPictureRows();
  // Every kind of row counts towards the limit: a member can send empty files or join and leave as fast as texts.
  if (m_chatRows.size() > kRowLimit) {
    m_chatRows.erase(m_chatRows.begin(), m_chatRows.begin() + kRowTrim);
    // The hits belong to the previous painting and share the pictures' pixels; clearing them stops
    // clicks on vanished rows and lets the memory go.
    m_pictureHits.clear();
  }
  // The offset counts pixels upwards from the newest row, so 0 brings the new row into view.
  m_scrollOffset = 0;
  RepaintChat();
}

// A picture that could not be decoded holds a null image and adds 0 bytes.
size_t CConfWnd::PictureRowBytes() const {
  size_t bytes = 0;
  for (const auto& r : m_chatRows)
    if (r.kind == kChatPicture) bytes += size_t(r.picture.sizeInBytes());
  return bytes;
}

// Walks from the newest picture to the oldest and keeps what fits the count and the bytes. A 1200
// x 1200 picture takes 5,760,000 bytes, so 46 fit in 256 MiB and a 47th would pass it.
void CConfWnd::TrimPictureRows() {
  size_t count = 0, bytes = 0;
  std::vector<bool> drop(m_chatRows.size(), false);
  bool any = false;
  for (size_t i = m_chatRows.size(); i-- > 0;) {
    const ConfChatRow& r = m_chatRows[i];
    if (r.kind != kChatPicture) continue;
    const size_t size = size_t(r.picture.sizeInBytes());
    // With count still 0 the byte test is skipped, so the newest picture stays even if it alone
    // exceeds the budget. A dropped row adds nothing to the totals, so an older, smaller one can
    // still fit.
    if (count >= kPictureRowsMax || (count > 0 && bytes + size > kPictureRowBytesMax)) {
      drop[i] = true;
      any = true;
      continue;
    }
    ++count;
    bytes += size;
  }
  if (!any) return;
  // Closes the gaps in place and keeps the order: with the first of three rows dropped, rows 1 and
  // 2 move to 0 and 1 and the list shrinks to 2. Other kinds of row are not marked and survive.
  size_t kept = 0;
  for (size_t i = 0; i < m_chatRows.size(); ++i)
    if (!drop[i]) {
      if (kept != i) m_chatRows[kept] = std::move(m_chatRows[i]);
      ++kept;
    }
  m_chatRows.resize(kept);
  m_pictureHits.clear();  // the painting makes them again
}

void CConfWnd::AddTextRow(const QString& sender, const QString& text, bool mine) {
  ConfChatRow row;
  row.time = NowText();
  row.sender = sender;
  row.text = text;
  row.mine = mine;
  AddRow(std::move(row));
}

// A notice has neither time nor sender; PaintChatRow draws it as one centred line.
void CConfWnd::AddNoticeRow(const QString& text) {
  ConfChatRow row;
  row.kind = kChatNotice;
  row.text = text;
  AddRow(std::move(row));
}

// Decodes the very JPEG that was handed to the engine, so the row shows the picture after scaling
// and compression. The passed width and height are stored, not those of the decoder.
void CConfWnd::AddOwnPictureRow(const std::vector<uint8_t>& jpeg, int32_t width, int32_t height) {
  ConfChatRow row;
  row.time = NowText();
  row.sender = m_ownName + QStringLiteral("（我）");
  row.kind = kChatPicture;
  row.mine = true;
  int w = 0, h = 0;
  ConfBitmapPtr dib = DecodeImageToDib(jpeg.data(), jpeg.size(), w, h);
  row.picture = ConfBitmapToImage(dib.get());
  // Without an image the row is measured and painted as a text bubble, which then shows this
  // sentence.
  if (row.picture.isNull()) row.text = kUndecodablePicture;
  row.pictureWidth = width;
  row.pictureHeight = height;
  AddRow(std::move(row));
}

// The row keeps the defaults done = true and percent = 100, so it is shown as finished from the
// start.
void CConfWnd::AddOwnFileRow(const QString& path) {
  ConfChatRow row;
  row.time = NowText();
  row.sender = m_ownName + QStringLiteral("（我）");
  row.kind = kChatFile;
  row.mine = true;
  row.text = FileNameOf(path);
  row.path = path;
  row.fileSize = FileSizeOr(path, 0);
  AddRow(std::move(row));
}

// The own row appears and the input is cleared only after the engine took the text. On failure the
// text stays in the edit for another try, and a notice row tells why nothing went out.
void CConfWnd::SendChatText() {
  if (!m_active || !m_edit) return;
  const QString text = m_edit->toPlainText().trimmed();
  if (text.isEmpty()) return;
  bool sent = false;
  if (m_isHost)
    sent = m_host.m_running && m_host.SendChat(text.toStdString());
  else
    sent = m_client.SendChat(text.toStdString());
  if (!sent) {
    AddNoticeRow(QStringLiteral("消息没有发出去：会议媒体还没连上"));
    return;
  }
  AddTextRow(m_ownName + QStringLiteral("（我）"), text, true);
  m_edit->clear();
  m_edit->setFocus();
}

bool CConfWnd::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) {
      // Escape takes the focus from the input to the window; returning false still lets the
      // watched control see the key.
      setFocus();
      return false;
    }
    if (watched == m_edit && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      if (key->modifiers() & Qt::ControlModifier) {
        m_edit->insertPlainText(QStringLiteral("\n"));
      } else {
        SendChatText();
      }
      // The key is consumed here, otherwise the edit would add a line break of its own after the
      // text was sent or the newline inserted.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The row is shown whatever the engine did with the picture.
void CConfWnd::SendOwnPicture(const std::vector<uint8_t>& jpeg, int32_t width, int32_t height) {
  if (m_isHost)
    m_host.SendPicture(jpeg, width, height);
  else
    m_client.SendPicture(jpeg, width, height);
  AddOwnPictureRow(jpeg, width, height);
}

void CConfWnd::OnSendPicture() {
  if (!m_prompter) return;
  const QString path = m_prompter->OpenFile(this, kPictureFilter);
  if (path.isEmpty()) return;
  std::vector<uint8_t> jpeg;
  int w = 0, h = 0;
  // Scaling yields the JPEG bytes and their size, and the same bytes are sent and shown. A file
  // that cannot be read as a picture stops here, before anything reaches the engine.
  if (!ScalePictureFile(path.toStdString(), jpeg, w, h)) {
    m_prompter->Message(this, QStringLiteral("发送图片"), QStringLiteral("这张图打不开（格式不支持或文件损坏）。"),
                        ConfPrompter::kWarning);
    return;
  }
  SendOwnPicture(jpeg, w, h);
}

void CConfWnd::OnSendFile() {
  if (!m_prompter) return;
  const QString path = m_prompter->OpenFile(this, kFileFilter);
  if (path.isEmpty()) return;
  std::string error;
  bool ok = m_isHost ? m_host.SendFile(path.toStdString(), error) : m_client.SendFile(path.toStdString(), error);
  // The row is added once the engine accepts the file. A refusal with an empty error text ends
  // silently, with neither row nor message.
  if (ok) {
    AddOwnFileRow(path);
  } else if (!error.empty()) {
    m_prompter->Message(this, QStringLiteral("发送文件"), QString::fromStdString(error), ConfPrompter::kWarning);
  }
}

void CConfWnd::OnScreenshot() {
  hide();  // not in the capture
  const int sequence = ++m_snipSequence;
  const WindowHandle own = Handle();
  // The delay gives the desktop time to redraw without this window. With this as the timer's
  // context Qt drops the call if the window is deleted first, and the lambda carries just the
  // handle and the number.
  QTimer::singleShot(m_snipDelayMs, this, [own, sequence] { StartScreenSnip(own, sequence); });
}

void CConfWnd::OnSnipDone(intptr_t, std::unique_ptr<QImage> picture) {
  // OnScreenshot hid the window, so it must return before the checks below; a cancelled or empty
  // capture would otherwise leave it hidden.
  BringToFront();
  if (!picture || picture->isNull()) return;
  std::vector<uint8_t> jpeg;
  int w = 0, h = 0;
  ConfBitmap bitmap = ImageToConfBitmap(*picture);
  // The bitmap has its own pixels, so the full-size capture is freed before scaling needs more
  // memory.
  picture.reset();
  if (!ScalePictureBitmap(bitmap, jpeg, w, h)) {
    if (m_prompter)
      m_prompter->Message(this, QStringLiteral("截图"), QStringLiteral("截图转码失败。"), ConfPrompter::kWarning);
    return;
  }
  SendOwnPicture(jpeg, w, h);
}

// Works as a toggle: a press while the panel is visible closes it.
void CConfWnd::OnEmoji() {
  CEmojiPanel& panel = TheEmojiPanel();
  if (panel.isVisible()) {
    panel.DestroyPanel();
    return;
  }
  QPoint anchor = m_btnEmoji ? m_btnEmoji->mapToGlobal(QPoint(0, 0)) : mapToGlobal(QPoint(0, 0));
  // The panel keeps the callback after this method returns; the guarded pointer turns null if the
  // window is deleted meanwhile.
  QPointer<CConfWnd> self(this);
  ShowEmojiPanel(anchor, [self](const QString& symbol) {
    if (self) self->InsertEmoji(symbol);
  });
}

void CConfWnd::InsertEmoji(const QString& symbol) {
  if (!m_edit) return;
  m_edit->setFocus();
  // The insertion goes in at the cursor and replaces selected text.
  m_edit->textCursor().insertText(symbol);
}

// Takes ownership of one engine report and turns it into a row or a change of an existing row.
// Joins and departures also refresh the member list at once instead of waiting for the timer.
void CConfWnd::OnEngineEvent(std::unique_ptr<ConfEvent> event) {
  if (!event) return;
  const QString sender = event->name.empty() ? QStringLiteral("会议成员") : QString::fromStdString(event->name);
  const QString text = QString::fromStdString(event->text);
  // Finds the newest unfinished file row with the reported file name. The pointer is valid until
  // the next AddRow.
  auto findUnfinished = [&]() -> ConfChatRow* {
    for (auto it = m_chatRows.rbegin(); it != m_chatRows.rend(); ++it)
      if (it->kind == kChatFile && !it->done && it->text == text) return &*it;
    return nullptr;
  };
  switch (event->kind) {
    case ConfEventKind::MemberJoined:
      AddNoticeRow(QString::fromStdString(event->name) + QStringLiteral(" 进入了会议"));
      RefreshMembers();
      break;
    case ConfEventKind::MemberLeft:
      AddNoticeRow(QString::fromStdString(event->name) + QStringLiteral(" 离开了会议"));
      RefreshMembers();
      break;
    case ConfEventKind::PictureReceived: {
      ConfChatRow row;
      row.time = NowText();
      row.sender = sender;
      row.kind = kChatPicture;
      row.picture = ConfBitmapToImage(event->picture.get());
      event->picture.reset();
      if (row.picture.isNull()) row.text = kUndecodablePicture;
      row.pictureWidth = event->width;
      row.pictureHeight = event->height;
      AddRow(std::move(row));
      break;
    }
    case ConfEventKind::FileProgress: {
      // The first report of an incoming file makes its unfinished row, so the progress has a row to show on.
      // The row shows the size the sender announced while the file is arriving.
      const int64_t announced = static_cast<int64_t>(std::min<uint64_t>(event->fileSize, INT64_MAX));
      if (ConfChatRow* row = findUnfinished()) {
        row->percent = std::clamp(event->percent, 0, 100);
        // A report without a size leaves the one already shown.
        if (announced > 0) row->fileSize = announced;
        // Progress leaves the scroll position alone, so someone reading older rows is not pulled
        // down at each report.
        RepaintChat();
      } else {
        ConfChatRow added;
        added.time = NowText();
        added.sender = sender;
        added.kind = kChatFile;
        added.text = text;
        added.done = false;
        added.percent = std::clamp(event->percent, 0, 100);
        added.fileSize = announced;
        AddRow(std::move(added));
      }
      break;
    }
    case ConfEventKind::FileReceived: {
      const QString path = QString::fromStdString(event->path);
      if (ConfChatRow* row = findUnfinished()) {
        row->done = true;
        row->percent = 100;
        row->path = path;
        // The size on disk replaces the announced one; if the file is gone, the row keeps its
        // earlier size.
        row->fileSize = FileSizeOr(path, row->fileSize);
      } else {
        // No unfinished row matched, so a finished one is added; done is true by default.
        ConfChatRow added;
        added.time = NowText();
        added.sender = sender;
        added.kind = kChatFile;
        added.text = text;
        added.path = path;
        added.fileSize = FileSizeOr(path, static_cast<int64_t>(std::min<uint64_t>(event->fileSize, INT64_MAX)));
        AddRow(std::move(added));
      }
      // AddRow has already done this for a new row; a row that was just completed needs it here.
      m_scrollOffset = 0;
      RepaintChat();
      break;
    }
    case ConfEventKind::ChatReceived: {
      ConfChatRow row;
      // A stamp below 1 counts as absent and the local time is used. The division drops the
      // milliseconds, so 1999 becomes 1000.
      row.time = event->timeMs >= 1
                     ? QDateTime::fromMSecsSinceEpoch(event->timeMs / 1000 * 1000).toString(QStringLiteral("HH:mm"))
                     : NowText();
      row.sender = sender;
      row.text = text;
      AddRow(std::move(row));
      break;
    }
    case ConfEventKind::Notice:
      AddNoticeRow(text);
      // The status line and the switched-off camera area print the engine's status text, which may
      // have changed along with the notice.
      update(m_rc.status.ToQRect());
      update(m_rc.camera.ToQRect());
      break;
  }
}

void CConfWnd::timerEvent(QTimerEvent* e) {
  if (e->timerId() == m_timerId) {
    RefreshCameraFrame();
    RefreshMembers();
    UpdateMediaButtons();
    // The whole window is repainted because the painting reads microphone level, speakers and
    // status text straight from the engine, without a change report.
    update();
  }
  QWidget::timerEvent(e);
}

void CConfWnd::OnCameraFrame() {
  RefreshCameraFrame();
  if (!m_destroyed) update(m_rc.camera.ToQRect());
}

// The engine's frame counter tells whether there is something new. An unchanged counter keeps the
// current picture; a changed one without a frame clears it. The initial -1 differs from a counter
// of 0, so the first call goes through.
void CConfWnd::RefreshCameraFrame() {
  ConfBitmapPtr copy;
  int w = 0, h = 0;
  uint64_t counter = 0;
  bool have = m_isHost ? m_host.CopyPreview(copy, w, h, counter) : m_client.CopyVideoFrame(copy, w, h, counter);
  const int64_t c = static_cast<int64_t>(counter);
  if (c == m_cameraFrameCounter) return;
  m_cameraFrameCounter = c;
  if (have && copy) {
    m_cameraBitmap = ConfBitmapToImage(copy.get());
    m_cameraWidth = m_cameraBitmap.isNull() ? 0 : w;
    m_cameraHeight = m_cameraBitmap.isNull() ? 0 : h;
  } else {
    m_cameraBitmap = QImage();
    m_cameraWidth = m_cameraHeight = 0;
  }
  update(m_rc.camera.ToQRect());
}

void CConfWnd::RefreshMembers() {
  std::vector<ConfMemberInfo> list = m_isHost ? m_host.MemberInfos() : m_client.Members();
  // Ids and names are compared position by position, so a changed order counts as a change too.
  bool same = list.size() == m_members.size();
  for (size_t i = 0; same && i < list.size(); ++i)
    same = list[i].id == m_members[i].id && list[i].name == m_members[i].name;
  if (same) return;
  m_members = std::move(list);
  update(m_rc.members.ToQRect());
}

void CConfWnd::UpdateMediaButtons() {
  if (!m_btnCamera || !m_btnMic || !m_btnEnd) return;
  auto set = [](CFlatButton* b, const QString& text, bool enabled) {
    // Setting the same text again on each timer tick would be needless work for the button.
    if (b->text() != text) b->setText(text);
    b->setEnabled(enabled);
  };
  if (m_isHost) {
    if (!m_host.m_cameraAvailable)
      set(m_btnCamera, QStringLiteral("无摄像头"), false);
    else
      set(m_btnCamera, m_host.m_cameraOn ? QStringLiteral("隐藏摄像头") : QStringLiteral("显示摄像头"), true);
  } else {
    set(m_btnCamera, QStringLiteral("摄像头由发起人控制"), false);
  }
  const bool micAvailable = m_isHost ? m_host.m_micAvailable.load() : m_client.m_micAvailable.load();
  // The engine's flag is the authority; the window's copy, which the voice panel paints, is
  // renewed from it here.
  m_micOn = m_isHost ? m_host.m_micOn.load() : m_client.m_micOn.load();
  if (!micAvailable)
    set(m_btnMic, QStringLiteral("无麦克风"), false);
  else
    set(m_btnMic, m_micOn ? QStringLiteral("麦克风静音") : QStringLiteral("取消静音"), true);
  set(m_btnEnd, m_isHost ? QStringLiteral("结束会议") : QStringLiteral("离开会议"), true);
}

void CConfWnd::OnToggleCamera() {
  if (!m_isHost) return;
  const bool wasOn = m_host.m_cameraOn.load();
  m_host.SetCameraOn(!wasOn);
  // The last frame disappears at once instead of staying until the engine reports a change.
  // Resetting the counter below makes the next refresh take whatever the engine has.
  if (wasOn) m_cameraBitmap = QImage();
  m_cameraFrameCounter = -1;
  UpdateMediaButtons();
  update(m_rc.camera.ToQRect());
}

void CConfWnd::OnToggleMic() {
  m_micOn = !m_micOn;
  std::atomic<bool>& on = m_isHost ? m_host.m_micOn : m_client.m_micOn;
  std::atomic<int32_t>& level = m_isHost ? m_host.m_micLevel : m_client.m_micLevel;
  // The engine's flag must be set before UpdateMediaButtons, which reads it back into m_micOn. The
  // level is zeroed on muting so that the meter does not keep its last value.
  on.exchange(m_micOn);
  if (!m_micOn) level.exchange(0);
  AddNoticeRow(m_micOn ? QStringLiteral("麦克风已打开") : QStringLiteral("麦克风已静音"));
  UpdateMediaButtons();
}

void CConfWnd::OnEndOrLeave() {
  const QString text = m_isHost ? QStringLiteral("结束这场会议？参会的人会立刻断开。") : QStringLiteral("离开这场会议？");
  // Without a prompter nobody can confirm, so the conference goes on.
  if (m_prompter && m_prompter->AskYesNo(this, QStringLiteral("内部会议"), text)) EndConference(QString(), true);
}
