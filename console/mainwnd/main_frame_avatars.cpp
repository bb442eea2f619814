// CMainFrame facet: the members' pictures as round row icons, set and cleared from the member list's menu.
#include <QMenu>

#include "console/mainwnd/avatar_store.h"
#include "console/mainwnd/main_frame.h"
#include "ui/drawing.h"

using namespace mainwnd;

namespace {

// Ties each member's key to a round icon in m_avatarImages and keeps the index cache, the picture
// files and the list rows in step. A right click takes the key from the row's column 1. Setting or
// clearing changes the stored file first, then RefreshAvatarRow drops the cached index and has
// AvatarIndex draw the icon anew from that file.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr int kIdSetAvatar = 1260;
constexpr int kIdClearAvatar = 1261;

}  // namespace

void CMainFrame::ConnectAvatarCommands() {
  QObject::connect(&m_memberList, &CMemberList::rightClicked, this,
                   [this](int row, QPoint globalPos) { OnMemberListRClick(row, globalPos); });
}

// Returns -1 when there is no icon to show: empty key, image list without a size, failed drawing
// or failed Add. With force the cached index is ignored, so a picture changed on disk is read
// again.
int CMainFrame::AvatarIndex(const QString& key, const QString& platform, bool force) {
  if (key.isEmpty() || m_avatarImages.cx <= 0) return -1;
  if (!force) {
    auto it = m_avatarIndex.find(key);
    if (it != m_avatarIndex.end()) return it->second;
  }
  if (m_avatarDir.isEmpty()) m_avatarDir = AvatarDirPath();
  const QString lower = platform.toLower();
  // Matched on lower-case text, so "iOS 17" counts as mobile; an empty or unknown platform does
  // not.
  const bool mobile = lower.contains(QLatin1String("android")) || lower.contains(QLatin1String("iphone")) ||
                      lower.contains(QLatin1String("ios"));
  // A key that is no node address names no file: the platform icon only.
  const QString path = FindAvatarIn(m_avatarDir, key);
  const QImage bitmap = MakeRoundAvatar(mobile, path, m_avatarImages.cx);
  if (bitmap.isNull()) return -1;
  const int index = m_avatarImages.Add(bitmap);
  // A failed Add is not cached, so the next call tries again.
  if (index >= 0) m_avatarIndex[key] = index;
  return index;
}

// Being const, it cannot fill m_avatarDir and returns empty until another method has.
QString CMainFrame::FindAvatarFile(const QString& key) const {
  if (key.isEmpty() || m_avatarDir.isEmpty()) return QString();
  return FindAvatarIn(m_avatarDir, key);
}

void CMainFrame::RefreshAvatarRow(const QString& key) {
  // Erased even when no row shows the key, so a later AvatarIndex call cannot return the old
  // picture.
  m_avatarIndex.erase(key);
  for (int row = 0; row < m_memberList.GetItemCount(); ++row) {
    if (m_memberList.GetItemText(row, 1) != key) continue;
    // The platform the last status gave for the row's address: a phone keeps its phone icon.
    const auto platform = m_platformByIp.find(m_memberList.GetItemText(row, 2));
    const int index = AvatarIndex(key, platform == m_platformByIp.end() ? QString() : platform->second, true);
    if (index >= 0) m_memberList.SetItemImage(row, index);
    break;
  }
}

void CMainFrame::SetMemberAvatar(const QString& key, const QString& picture) {
  if (key.isEmpty() || picture.isEmpty()) return;
  // AvatarIndex fills m_avatarDir on the way, but returns before that when the image list has no
  // size; the next line covers that case.
  if (m_avatarDir.isEmpty()) AvatarIndex(key, QString(), true);
  if (m_avatarDir.isEmpty()) m_avatarDir = AvatarDirPath();
  const bool ok = StoreAvatar(m_avatarDir, key, picture);
  // Done before the warning box, which would hold up the redraw until it is closed.
  RefreshAvatarRow(key);
  if (!ok)
    m_prompter->MessageBox(this, U("这个图片读不进来（支持 png / jpg / bmp），换一张试试"), U("设置头像"),
                           SideBoxIcon::Warning, SideBoxButtons::Ok);
}

void CMainFrame::ClearMemberAvatar(const QString& key) {
  if (key.isEmpty()) return;
  if (m_avatarDir.isEmpty()) m_avatarDir = AvatarDirPath();
  ClearAvatar(m_avatarDir, key);
  RefreshAvatarRow(key);
}

void CMainFrame::OnMemberListRClick(int row, QPoint globalPos) {
  if (row < 0 || row >= m_memberList.GetItemCount()) return;
  // Copied before the menu opens: exec runs an event loop in which the rows may change.
  const QString key = m_memberList.GetItemText(row, 1);
  if (key.isEmpty()) return;
  QMenu menu(this);
  QAction* set = menu.addAction(U("设置头像…"));
  set->setData(kIdSetAvatar);
  QAction* clear = menu.addAction(U("清除头像"));
  clear->setData(kIdClearAvatar);
  QAction* chosen = menu.exec(globalPos);
  if (chosen == set) {
    QString path;
    if (m_prompter->ChooseOpenFile(this, path)) SetMemberAvatar(key, path);
  } else if (chosen == clear) {
    ClearMemberAvatar(key);
  }
}
