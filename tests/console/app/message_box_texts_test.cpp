// Every message box the console shows names its standard buttons in the console's language: the start-up's boxes,
// the side windows' boxes (the first-start join hint among them), the conference windows' and the desktop code
// dialog's warning.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <functional>

#include "conference/window/conf_prompter.h"
#include "console/app/start_seams.h"
#include "console/fileshare/side_window_seams.h"
#include "desk/window/desk_code_dialog.h"

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Waits for the next box, keeps its button texts in the order shown and clicks the one named `press`.
void AnswerNextBox(QStringList& texts, const QString& press) {
  auto* poll = new QTimer;
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll, &texts, press] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    QAbstractButton* chosen = nullptr;
    for (QAbstractButton* b : box->buttons()) {
      texts << b->text();
      if (b->text() == press) chosen = b;
    }
    if (chosen) chosen->click();
    else box->reject();
  });
  poll->start();
}

}  // namespace

TEST(MessageBoxTexts, EveryBoxOfTheConsoleNamesItsButtonsAlike) {
  QtPrompter start;
  QtSidePrompter side;
  QtConfPrompter conf;
  struct Case {
    const char* what;
    QStringList buttons;  // in any order
    const char* press;
    std::function<bool()> open;  // shows the box; true when the pressed button came back as itself
  };
  const Case cases[] = {
      {"start-up yes/no", {U("是"), U("否")}, "否",
       [&] { return start.MessageBox(U("问"), U("Quelmora"), BoxIcon::Question, BoxButtons::YesNo) == IDNO; }},
      {"start-up retry/cancel", {U("重试"), U("取消")}, "重试",
       [&] { return start.MessageBox(U("错"), U("Quelmora"), BoxIcon::Error, BoxButtons::RetryCancel) == IDRETRY; }},
      {"start-up ok", {U("确定")}, "确定",
       [&] { return start.MessageBox(U("知"), U("Quelmora"), BoxIcon::Information, BoxButtons::Ok) == IDOK; }},
      {"start-up task dialog's close", {U("安装"), U("关闭")}, "关闭",
       [&] {
         TaskDialogSpec spec;
         spec.title = U("Quelmora");
         spec.mainInstruction = U("问");
         spec.buttons = {{200, U("安装")}};
         spec.closeButton = true;
         int button = 0;
         bool checked = false;
         return start.TaskDialog(spec, button, checked) && button == IDCLOSE;
       }},
      {"join hint", {U("是"), U("否")}, "是",
       [&] {
         return side.MessageBox(nullptr, U("还没有加入任何网络分组。\n\n现在加入一个网络吗？"), U("Quelmora"),
                                SideBoxIcon::Question, SideBoxButtons::YesNo) == SideBoxResult::Yes;
       }},
      {"side window no", {U("是"), U("否")}, "否",
       [&] {
         return side.MessageBox(nullptr, U("删除？"), U("文件共享"), SideBoxIcon::Question, SideBoxButtons::YesNo) ==
                SideBoxResult::No;
       }},
      {"side window ok", {U("确定")}, "确定",
       [&] {
         return side.MessageBox(nullptr, U("已发送"), U("文件共享"), SideBoxIcon::Information, SideBoxButtons::Ok) ==
                SideBoxResult::Ok;
       }},
      {"conference yes", {U("是"), U("否")}, "是", [&] { return conf.AskYesNo(nullptr, U("会议"), U("结束会议？")); }},
      {"conference no", {U("是"), U("否")}, "否", [&] { return !conf.AskYesNo(nullptr, U("会议"), U("结束会议？")); }},
      {"conference message", {U("确定")}, "确定",
       [&] {
         conf.Message(nullptr, U("会议"), U("对方已离开"), ConfPrompter::kWarning);
         return true;
       }},
      {"desktop code warning", {U("确定")}, "确定",
       [&] {
         CDeskCodeDialog dialog(nullptr, U("对方"));
         dialog.OnOK();  // no code entered: the warning box
         return dialog.Code().isEmpty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QStringList texts;
    AnswerNextBox(texts, U(c.press));
    EXPECT_TRUE(c.open());
    texts.sort();
    QStringList expected = c.buttons;
    expected.sort();
    EXPECT_EQ(texts.join(QLatin1Char('|')).toStdString(), expected.join(QLatin1Char('|')).toStdString());
  }
}
