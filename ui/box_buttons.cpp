/*
 * Gives a message box's standard buttons their Chinese texts by walking one table of button kinds
 * and skipping those the box does not have.
 */
#include "ui/box_buttons.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <utility>

void NameStandardButtons(QMessageBox& box) {
  const std::pair<QMessageBox::StandardButton, const char*> names[] = {
      {QMessageBox::Ok, "确定"}, {QMessageBox::Cancel, "取消"}, {QMessageBox::Yes, "是"},
      {QMessageBox::No, "否"},   {QMessageBox::Retry, "重试"},  {QMessageBox::Close, "关闭"}};
  for (const auto& [which, text] : names) {
    if (QAbstractButton* b = box.button(which)) b->setText(QString::fromUtf8(text));
  }
}
