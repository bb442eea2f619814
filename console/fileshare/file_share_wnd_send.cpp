// File-share window: choosing a file, the send on its worker, the posted result and the history rows.
#include <QDateTime>
#include <QFileInfo>
#include <QTreeWidget>

#include "console/fileshare/file_share_wnd.h"

namespace {

// Takes a file from choice to history row: OnChooseFile stores the path, OnSend checks it and
// hands it to the host, and OnFileSent records the outcome. The sending flag and the disabled send
// button allow one send at a time, from a successful start until the result comes back.
const QString kCaption = QStringLiteral("文件共享");

}  // namespace

void CFileShareWnd::OnChooseFile() {
  QString path = chosenFile;
  // A cancelled picker leaves the earlier choice in place.
  if (!prompter->ChooseOpenFile(this, path)) return;
  chosenFile = path;
  update();
}

void CFileShareWnd::OnSend() {
  if (sending) return;
  if (members.empty()) {
    prompter->MessageBox(this, QStringLiteral("当前网络没有在线成员，等对方上线再发。"), kCaption,
                         SideBoxIcon::Information, SideBoxButtons::Ok);
    return;
  }
  if (selectedMember < 0 || selectedMember >= static_cast<int>(members.size())) {
    prompter->MessageBox(this, QStringLiteral("先在成员列表里选一个要发给谁"), kCaption, SideBoxIcon::Warning,
                         SideBoxButtons::Ok);
    return;
  }
  const QString path = chosenFile.trimmed();
  const QFileInfo info(path);
  if (path.isEmpty() || !info.exists() || info.isDir()) {
    prompter->MessageBox(this, QStringLiteral("先选一个要发送的文件"), kCaption, SideBoxIcon::Warning,
                         SideBoxButtons::Ok);
    return;
  }
  if (!owner) return;
  const ShareMember& member = members[static_cast<size_t>(selectedMember)];
  const int cut = member.label.indexOf(QStringLiteral(" · "));
  FileSendResult result;
  result.memberName = cut > 0 ? member.label.left(cut) : member.label;
  result.fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  if (!owner->StartFileSend(member.key, path, result, Handle())) return;  // the console is closing
  // Set only once the host has accepted the send; after a refusal no result would arrive to clear
  // it.
  sending = true;
  sendStatus = QStringLiteral("正在发给 %1…").arg(member.label);
  sendButton.setEnabled(false);
  update();
}

void CFileShareWnd::OnFileSent(FileSendResult& result) {
  sending = false;
  sendButton.setEnabled(true);
  if (result.ok) {
    sendStatus = QStringLiteral("已发给 %1").arg(result.memberName);
    AddHistoryRow(result.memberName, result.fileName, QStringLiteral("已发送"));
    // The refresh also repaints the window with the new status, which the failure branch has to
    // request itself.
    RefreshReceived();
  } else {
    sendStatus = QStringLiteral("发送失败：%1").arg(result.error);
    AddHistoryRow(result.memberName, result.fileName, QStringLiteral("失败"));
    update();
  }
}

void CFileShareWnd::AddHistoryRow(const QString& memberName, const QString& fileName, const QString& result) {
  if (!created) return;
  const QTime now = QTime::currentTime();
  auto* item = new QTreeWidgetItem(QStringList{
      QString::asprintf("%02d:%02d:%02d", now.hour(), now.minute(), now.second()), memberName, fileName, result});
  // Inserting at 0 keeps the newest send on top, and the tree takes ownership of the item.
  historyList->insertTopLevelItem(0, item);
}
