// NAS create form: creating the folder with the template's sub-folders and handing the start to the main window.
#include <QLineEdit>
#include <filesystem>

#include "console/nas/nas_create_wnd.h"
#include "services/nas/nas_server.h"

namespace fs = std::filesystem;

void CNasCreateWnd::OnCreateNas() {
  const QString folder = folderEdit->text().trimmed();
  QString name = nameEdit->text().trimmed();
  const QString caption = QStringLiteral("创建 NAS");
  if (folder.isEmpty()) {
    prompter->MessageBox(this, QStringLiteral("先选一个存放目录"), caption, SideBoxIcon::Warning, SideBoxButtons::Ok);
    return;
  }
  // The typed text is only ever a path: it names the folder and never reaches a command.
  const fs::path root(folder.toStdString());
  std::error_code ec;
  if (!fs::is_directory(root, ec)) fs::create_directory(root, ec);  // one level
  if (!fs::is_directory(root, ec)) {
    prompter->MessageBox(this, QStringLiteral("这个目录建不出来，换一个位置再试"), caption, SideBoxIcon::Error,
                         SideBoxButtons::Ok);
    return;
  }
  if (name.isEmpty()) name = QStringLiteral("Quelmora NAS");
  const NasTemplate& chosen = kNasTemplates[selectedTemplate];
  for (const char* sub : chosen.subFolders) fs::create_directory(root / fs::path(sub), ec);  // failures ignored
  if (owner) {
    owner->SetNasRunning(true, folder, QString::fromUtf8(chosen.label), name);
    if (qm::IsNasRunning()) shell->OpenUrl(owner->NasUrl());
  }
  hide();
}
