// Waiting in the desk window tests: the viewer's network thread posts to the Qt event loop, so the loop has to run
// while the test waits. Tests using it link Qt Test.
#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

namespace qmtest {

// Spin the event loop until the predicate holds or ms have passed; the predicate's last answer.
template <typename F>
bool Until(int ms, F f) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (f()) return true;
    QTest::qWait(10);
  }
  return f();
}

}  // namespace qmtest
