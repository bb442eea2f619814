// The swap switch of the installed console: the one program pkexec runs for an upgrade. As root it takes from
// its caller only the console's process id, the version, the packages with their digests and the pauses, checks
// them, resolves the install folder, the machine data folder and the programs itself (the caller's environment
// never reaches a root process through pkexec, and overrides count only under the test switch), writes the fixed
// swap script compiled into it into a folder of its own that only root can write, and runs it there.
#pragma once

namespace upgrade {

inline constexpr const char* kSwapSwitch = "--upgrade-swap";

// Runs the swap for argv (argv[1] is kSwapSwitch) and returns the process's exit code: the script's, or 1 when
// an argument, the caller or this machine's folders and programs are not as they must be (nothing done, nothing
// said on standard output, so the caller counts the prompt as refused).
int RunUpgradeSwap(int argc, char** argv);

}  // namespace upgrade
