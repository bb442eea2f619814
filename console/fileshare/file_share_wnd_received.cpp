// File-share window: the received-files list, its summary, and opening, showing, deleting and clearing files.
#include <QFile>
#include <QTreeWidget>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/service_backend.h"
#include "console/fileshare/file_share_wnd.h"
#include "ui/text_helpers.h"

namespace {

// Fills the received list from the receive directory and opens, reveals or deletes what is
// selected in it. RefreshReceived rebuilds the tree, receivedNames, the byte total and the summary
// together, so they describe the same reading of the directory. The handlers for a single file get
// its path from SelectedReceivedPath, which needs tree rows and receivedNames to be in the same
// order. A successful delete, and a confirmed clear even with failures, ends in another refresh to
// bring that shared state back in line with the disk.
const QString kCaption = QStringLiteral("文件共享");

// Nanoseconds decide only when the seconds are equal: 5 s 200 ns is later than 5 s 100 ns, and 6 s
// 0 ns is later than both. Equal times give false, which the sort requires of its comparison.
bool LaterThan(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The directory's files (not sub-folders); false when it cannot be read.
bool ListReceivedFiles(const QString& dir, std::vector<ReceivedFileRow>& rows) {
  const QByteArray encoded = QFile::encodeName(dir);
  DIR* handle = opendir(encoded.constData());
  if (!handle) return false;
  const int dirFd = dirfd(handle);
  while (dirent* entry = readdir(handle)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat info {};
    // The first call follows links, so a link to a file gets its target's size and time, and a
    // link to a folder is dropped by the directory test below.
    if (fstatat(dirFd, entry->d_name, &info, 0) != 0) {
      // A link that leads nowhere is still an entry of the directory.
      if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    }
    if (S_ISDIR(info.st_mode)) continue;
    ReceivedFileRow row;
    row.name = QFile::decodeName(entry->d_name);
    row.size = static_cast<int64_t>(info.st_size);
    row.lastWrite = info.st_mtim;
    row.timeText = FormatFileTime(row.lastWrite);
    rows.push_back(std::move(row));
  }
  // dirFd belongs to handle and is closed with it, so it must not be closed separately or used
  // after this.
  closedir(handle);
  return true;
}

// Removes one file; never a folder.
bool DeleteReceivedFile(const QString& path) { return ::unlink(QFile::encodeName(path).constData()) == 0; }

}  // namespace

QString ReceiveDirPath() { return QString::fromStdString(LocalReceiveDir()); }

QString FormatFileTime(const timespec& time) {
  struct tm local {};
  const time_t seconds = time.tv_sec;
  // The struct counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 prints as
  // 2024-01.
  if (!localtime_r(&seconds, &local)) return QString();
  return QString::asprintf("%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                           local.tm_hour, local.tm_min);
}

void CFileShareWnd::RefreshReceived() {
  if (!created) return;
  receivedList->setUpdatesEnabled(false);
  receivedList->clear();
  receivedNames.clear();
  receivedTotalBytes = 0;
  std::vector<ReceivedFileRow> rows;
  ListReceivedFiles(receiveDir, rows);
  // Sorting by name first and then stably by time puts the newest files on top and leaves files
  // with equal times in name order. With b and a written at the same moment and c later, the
  // result is c, a, b. The second sort must stay stable for this to hold.
  std::sort(rows.begin(), rows.end(), [](const ReceivedFileRow& a, const ReceivedFileRow& b) { return a.name < b.name; });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ReceivedFileRow& a, const ReceivedFileRow& b) { return LaterThan(a.lastWrite, b.lastWrite); });
  for (const ReceivedFileRow& row : rows) {
    auto* item = new QTreeWidgetItem(receivedList, QStringList{row.name, FormatByteSize(row.size), row.timeText});
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    // Appended in step with the tree item, so index i in receivedNames is the file shown in row i.
    receivedNames.push_back(row.name);
    receivedTotalBytes += row.size;
  }
  // The byte size and directory go in through one arg call, so a directory name that contains
  // something like %3 is not taken for a placeholder.
  if (receivedNames.empty())
    receivedSummary = QStringLiteral("还没有收到的文件 · 目录 %1").arg(receiveDir);
  else
    receivedSummary = QStringLiteral("共 %1 个 · 合计 %2 · %3")
                          .arg(static_cast<int>(receivedNames.size()))
                          .arg(FormatByteSize(receivedTotalBytes), receiveDir);
  receivedList->setUpdatesEnabled(true);
  receivedList->viewport()->update();
  update();
}

QString CFileShareWnd::SelectedReceivedPath(bool& found) const {
  found = false;
  if (!created) return QString();
  const QList<QTreeWidgetItem*> selected = receivedList->selectedItems();
  int first = -1;
  // The selection is not relied on to come in row order, so the topmost selected row is searched
  // for; with rows 4 and 2 selected, row 2 wins.
  for (QTreeWidgetItem* item : selected) {
    const int index = receivedList->indexOfTopLevelItem(item);
    if (index >= 0 && (first < 0 || index < first)) first = index;
  }
  if (first < 0 || first >= static_cast<int>(receivedNames.size())) return QString();
  found = true;
  return receiveDir + QLatin1Char('/') + receivedNames[static_cast<size_t>(first)];
}

void CFileShareWnd::OnRefreshReceived() { RefreshReceived(); }

void CFileShareWnd::OnOpenReceived() {
  bool found = false;
  const QString path = SelectedReceivedPath(found);
  if (!found) {
    prompter->MessageBox(this, QStringLiteral("先选中一个文件"), kCaption, SideBoxIcon::Information, SideBoxButtons::Ok);
    return;
  }
  if (!shell->OpenPath(path))
    prompter->MessageBox(this, QStringLiteral("打不开这个文件：可能已被删除，或系统里没有对应的打开方式"), kCaption,
                         SideBoxIcon::Warning, SideBoxButtons::Ok);
}

// Without a selection this opens the receive directory itself instead of asking for one.
void CFileShareWnd::OnShowInFolder() {
  bool found = false;
  const QString path = SelectedReceivedPath(found);
  if (found)
    shell->ShowInFolder(path);
  else
    shell->OpenPath(receiveDir);
}

void CFileShareWnd::OnDeleteReceived() {
  bool found = false;
  // The path is held as text from before the question, so a refresh while the box is open cannot
  // change which file is deleted.
  const QString path = SelectedReceivedPath(found);
  if (!found) {
    prompter->MessageBox(this, QStringLiteral("先选中要删除的文件"), kCaption, SideBoxIcon::Information,
                         SideBoxButtons::Ok);
    return;
  }
  const QString question = QStringLiteral("删除 %1 ？\n\n只会从接收目录里删掉这个文件，原发送方不受影响。").arg(path);
  if (prompter->MessageBox(this, question, QStringLiteral("删除文件"), SideBoxIcon::Question, SideBoxButtons::YesNo) !=
      SideBoxResult::Yes)
    return;
  if (DeleteReceivedFile(path))
    RefreshReceived();
  else
    prompter->MessageBox(this, QStringLiteral("删除失败：文件可能正被其它程序打开"), kCaption, SideBoxIcon::Warning,
                         SideBoxButtons::Ok);
}

void CFileShareWnd::OnClearReceived() {
  const QString caption = QStringLiteral("清空缓存");
  // Judged by the last refresh, not by a new look at the disk.
  if (receivedNames.empty()) {
    prompter->MessageBox(this, QStringLiteral("接收目录已经是空的"), caption, SideBoxIcon::Information,
                         SideBoxButtons::Ok);
    return;
  }
  const QString question = QStringLiteral("清空接收目录里的 %1 个文件（共 %2）？\n\n目录 %3\n清空后不可恢复。")
                               .arg(static_cast<int>(receivedNames.size()))
                               .arg(FormatByteSize(receivedTotalBytes), receiveDir);
  if (prompter->MessageBox(this, question, caption, SideBoxIcon::Warning, SideBoxButtons::YesNo) != SideBoxResult::Yes)
    return;
  // Only what the list showed: files that arrived since the last refresh stay.
  const std::vector<QString> names = receivedNames;
  // A failed file does not stop the loop. The list is refreshed before the warning, so it already
  // shows what is left.
  int failed = 0;
  for (const QString& name : names)
    if (!DeleteReceivedFile(receiveDir + QLatin1Char('/') + name)) ++failed;
  RefreshReceived();
  if (failed > 0)
    prompter->MessageBox(
        this, QStringLiteral("有 %1 个文件没能删掉（可能正被占用），可以点「在文件夹中显示」手动处理").arg(failed),
        caption, SideBoxIcon::Warning, SideBoxButtons::Ok);
}
