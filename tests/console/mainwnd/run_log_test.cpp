// The run log: the notable-line filter as a table, the split of service batches, the time prefix and the cut of a
// text above 60000 characters.
#include <gtest/gtest.h>

#include "console/mainwnd/main_frame.h"
#include "console/mainwnd/run_log_filter.h"
#include "tests/console/mainwnd/main_frame_fixture.h"

using namespace mainwndtest;

// Checks the run log from the inside out: first the functions that judge one line and split a
// batch, then a whole window that filters, stamps, stores and trims. The window's text is read
// back through LogText, which keeps CRLF line ends, and is finally compared with the edit control.
// The window test works on one growing text, so each expected length depends on the appends before
// it.
TEST(RunLogFilter, Table) {
  struct Case {
    const char* text;
    bool notable;
  } cases[] = {
      {"[错误] TUN 写入失败", true},
      {"[错误] 任意内容", true},
      {"[信息] TUN 已启动，连接就绪", false},
      {"[警告] TUN 队列已满", false},
      {"[警告] 与 aa00000001 的握手超时", false},
      {"[警告] 签名无效", false},
      {"[警告] 检测到重放", false},
      {"[警告] 包被丢弃", false},
      {"[警告] 会话重置", false},
      {"[警告] 控制器响应慢", true},
      {"[警告] 自动重连失败：超时", true},
      {"[信息] 自动重连已提交", false},
      {"[调试] 心跳", false},
      {"[调试] 已断开 aa00000001", true},
      {"[信息] NAS：已启动，根目录 /srv，端口 9750，模板 娱乐型", true},
      {"连接", true},   {"断开", true}, {"启动", true}, {"停止", true}, {"接管", true},
      {"释放", true},   {"广播", true}, {"文件", true}, {"授权", true}, {"加入", true},
      {"退出", true},   {"更新", true}, {"登录", true}, {"设置", true},
      {"[错误]TUN", true},
      {"[错 误] 断", false},
      {"", false},
      {"tun 连接", true},  // the adapter test is case-sensitive
  };
  // Precedence matters more than keywords here: "[信息] TUN 已启动，连接就绪" holds two of the keywords and
  // is still dropped, while an error tag wins even over TUN. The tag must match exactly, so "[错 误]
  // 断" fails on both tag and keyword.
  for (const Case& c : cases) EXPECT_EQ(IsNotableLogLine(U(c.text)), c.notable) << c.text;
}

TEST(RunLogFilter, ServiceBatchesSplitAtEveryLineBreak) {
  struct Case {
    const char* batch;
    std::vector<const char*> lines;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b", ""}},
      {"a\nb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"only", {"only"}},
      {"\r\n", {"", ""}},
  };
  for (const Case& c : cases) {
    QStringList got = SplitServiceLogBatch(U(c.batch));
    // CRLF counts as one break and a lone CR or LF as one each, so "a\r\rb" gives three parts. A
    // trailing break leaves an empty last part. The size is asserted first because the loop below
    // indexes got by the expected count.
    ASSERT_EQ(got.size(), static_cast<qsizetype>(c.lines.size())) << c.batch;
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(got[i], U(c.lines[i]));
  }
}

class RunLogTest : public MainFrameFixture {};

TEST_F(RunLogTest, AppendsWithTimePrefixAndCutsTheFirstHalfAboveTheLimit) {
  BreakLocalEngine();
  fake_.Script("hello", qmtest::ServiceAction::Reply(R"({"ok":false})"));
  CMainFrame& f = MakeFrame();
  f.AppendServiceLogs(QString());
  f.AppendServiceLogs(U("[信息] 心跳\r\n[警告] 握手失败\r\n"));
  const QString start = f.LogText();

  f.AppendLog(U("[信息] 自动重连已提交"), true);
  // With the second argument true the line passes through the notable filter and is dropped; the
  // same text with false is stored.
  EXPECT_EQ(f.LogText(), start);
  f.AppendLog(U("[信息] 自动重连已提交"), false);
  EXPECT_TRUE(f.LogText().endsWith(U("] [信息] 自动重连已提交\r\n")));

  // Fill to exactly 60001 characters with a service batch (no prefix), then one more line.
  const int have = static_cast<int>(f.LogText().size());
  // The 4 covers the two characters of 设置, which get the batch past the filter, and the closing
  // CRLF: have + 2 + (60001 - have - 4) + 2 = 60001.
  QString filler = U("设置") + QString(60001 - have - 4, QChar('x'));
  f.AppendServiceLogs(filler);
  ASSERT_EQ(f.LogText().size(), 60001);
  const QString full = f.LogText();
  f.AppendLog(U("新的一行"), false);
  const QString expected = full.mid(30000);
  EXPECT_TRUE(f.LogText().startsWith(expected));
  // The limit is tested on the text before the new line goes in, so 60001 could stand until now.
  // Dropping the first 30000 leaves 30001; the time prefix adds 11, the text 4 and CRLF 2, giving
  // 30018.
  EXPECT_EQ(f.LogText().size(), 30001 + 11 + 4 + 2);
  EXPECT_TRUE(f.LogText().endsWith(U("新的一行\r\n")));

  // At exactly 60000 characters nothing is cut.
  QString exact = U("设置") + QString(60000 - static_cast<int>(f.LogText().size()) - 4, QChar('y'));
  f.AppendServiceLogs(exact);
  ASSERT_EQ(f.LogText().size(), 60000);
  f.AppendLog(U("x"), false);
  EXPECT_EQ(f.LogText().size(), 60000 + 11 + 1 + 2);
  // The edit shows the same text, one line per CRLF.
  EXPECT_EQ(f.m_logEdit.toPlainText(), QString(f.LogText()).replace(U("\r\n"), U("\n")));
}
