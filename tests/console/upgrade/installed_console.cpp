// The installed console of the upgrade tests: its swap switch is the console's own; any other start records
// "old <uid>" in the marks folder beside the install folder, as the upgrade tree's console programs do.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "console/update/upgrade_swap.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], upgrade::kSwapSwitch) == 0) return upgrade::RunUpgradeSwap(argc, argv);
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  std::ofstream(self.parent_path().parent_path() / "marks" / "console") << "old " << getuid() << "\n";
  return 0;
}
