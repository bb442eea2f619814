// Prints where the main window's controls sit for a client size and DPI, so scripts that drive the real window
// with synthetic input can aim at them: one line "name left top right bottom" per control.
#include <cstdio>
#include <cstdlib>

#include "console/mainwnd/main_layout.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mainwnd-layout width height [dpi]\n");
    return 64;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const int dpi = argc > 3 ? std::atoi(argv[3]) : 96;
  if (width <= 0 || height <= 0 || dpi <= 0) {
    std::fprintf(stderr, "mainwnd-layout: width, height and dpi must be positive\n");
    return 64;
  }
  SetScreenDpi(dpi);
  const MainLayout l = ComputeMainLayout(width, height);
  const struct {
    const char* name;
    const Rect& rect;
  } named[] = {
      {"networkList", l.networkList}, {"memberList", l.memberList}, {"logEdit", l.logEdit},
      {"btnRefresh", l.btnRefresh},   {"btnPing", l.btnPing},       {"btnJoin", l.btnJoin},
      {"btnConnect", l.btnConnect},   {"btnDisconnect", l.btnDisconnect},
  };
  for (const auto& n : named)
    std::printf("%s %d %d %d %d\n", n.name, n.rect.left, n.rect.top, n.rect.right, n.rect.bottom);
  return 0;
}
