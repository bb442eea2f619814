// Stand-ins for the programs the installer runs (systemctl, getent, groupadd, usermod, nft, pkexec), written as
// small shell scripts into a test's folder. Each records its calls in <dir>/<name>.calls; systemctl keeps the
// unit's state in files under <dir>/unit/ (LoadState, ActiveState, UnitFileState) that tests set and read.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/common/wait_for.h"

namespace qmtest {

inline void WriteExecutable(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), 0755);
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// systemctl: "show" prints <dir>/show-output verbatim when that file exists (exit code from show-exit), else the
// properties asked for from the state files; "start" makes the unit active unless <dir>/never-runs exists
// (start-fails: exit 5); "stop" makes it inactive; "enable" (enable-fails: exit 1) and "daemon-reload" load it;
// "enable" of a masked unit fails as systemd's does, "unmask" lifts the mask.
inline std::filesystem::path WriteSystemctl(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "unit");
  const std::string d = dir.string();
  WriteExecutable(dir / "systemctl", R"SH(#!/bin/sh
D=')SH" + d + R"SH('
echo "$*" >> "$D/systemctl.calls"
get() { if [ -f "$D/unit/$1" ]; then cat "$D/unit/$1"; else echo "$2"; fi; }
case "$1" in
  show)
    if [ -f "$D/show-output" ]; then cat "$D/show-output"; exit "$(cat "$D/show-exit" 2>/dev/null || echo 0)"; fi
    shift
    value=no
    props=
    while [ $# -gt 1 ]; do
      case "$1" in
        -p) props="$props $2"; shift 2 ;;
        --value) value=yes; shift ;;
        *) shift ;;
      esac
    done
    for p in $props; do
      case $p in
        LoadState) v=$(get LoadState not-found) ;;
        ActiveState) v=$(get ActiveState inactive) ;;
        UnitFileState) v=$(get UnitFileState "") ;;
      esac
      if [ $value = yes ]; then echo "$v"; else echo "$p=$v"; fi
    done ;;
  start)
    [ -f "$D/start-fails" ] && exit 5
    [ -f "$D/never-runs" ] || echo active > "$D/unit/ActiveState" ;;
  stop) echo inactive > "$D/unit/ActiveState" ;;
  enable)
    [ -f "$D/enable-fails" ] && exit 1
    case $(get UnitFileState "") in masked*) echo "Failed to enable unit: Unit file $2 is masked." >&2; exit 1 ;; esac
    echo enabled > "$D/unit/UnitFileState"; echo loaded > "$D/unit/LoadState" ;;
  unmask)
    case $(get UnitFileState "") in masked*) echo disabled > "$D/unit/UnitFileState" ;; esac
    [ "$(get LoadState "")" = masked ] && echo loaded > "$D/unit/LoadState" ;;
  daemon-reload) echo loaded > "$D/unit/LoadState" ;;
esac
exit 0
)SH");
  return dir / "systemctl";
}

inline std::string UnitState(const std::filesystem::path& dir, const std::string& name) {
  std::string v = ReadText(dir / "unit" / name);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

inline void SetUnitState(const std::filesystem::path& dir, const std::string& name, const std::string& value) {
  WriteText(dir / "unit" / name, value + "\n");
}

// getent knows only the group "quelmora" (with gid), once groupadd has made it or when <dir>/group-exists is
// there; usermod records its call.
inline void WriteGroupTools(const std::filesystem::path& dir, int gid) {
  const std::string d = dir.string();
  WriteExecutable(dir / "getent", "#!/bin/sh\nD='" + d + "'\necho \"$*\" >> \"$D/getent.calls\"\n"
                  "[ \"$1\" = group ] && [ \"$2\" = quelmora ] && [ -f \"$D/group-exists\" ] && "
                  "{ echo \"quelmora:x:" + std::to_string(gid) + ":\"; exit 0; }\nexit 2\n");
  WriteExecutable(dir / "groupadd", "#!/bin/sh\nD='" + d + "'\necho \"$*\" >> \"$D/groupadd.calls\"\n"
                  ": > \"$D/group-exists\"\n");
  WriteExecutable(dir / "usermod", "#!/bin/sh\nD='" + d + "'\necho \"$*\" >> \"$D/usermod.calls\"\n");
}

// nft: records its arguments and its standard input; "-j list" prints <dir>/nft-list when it exists, else fails
// (no table).
inline std::filesystem::path WriteNft(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  WriteExecutable(dir / "nft", "#!/bin/sh\nD='" + d + "'\necho \"$*\" >> \"$D/nft.calls\"\n"
                  "if [ \"$1\" = -j ]; then [ -f \"$D/nft-list\" ] && { cat \"$D/nft-list\"; exit 0; }; exit 1; fi\n"
                  "cat >> \"$D/nft.input\"\nexit 0\n");
  return dir / "nft";
}

}  // namespace qmtest
