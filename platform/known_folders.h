// The known folders of the system and their overrides, so tests can run in a temporary tree. A copy elevated
// through pkexec (running as root with PKEXEC_UID set) resolves the user folders of the user who started it, not
// root's.
#pragma once
#include <filesystem>

namespace platform {

// User application data: $QUELMORA_APPDATA, else ${XDG_CONFIG_HOME:-~/.config}. The caller appends "Quelmora".
std::filesystem::path AppDataDir();
// User local application data: $QUELMORA_LOCALAPPDATA, else ${XDG_DATA_HOME:-~/.local/share}.
std::filesystem::path LocalAppDataDir();
// Machine-wide data: $QUELMORA_PROGRAMDATA, else /var/lib. Holds the folder "quelmora" made by the installer;
// see ProgramDataQuelmoraDir for the folder itself.
std::filesystem::path ProgramDataDir();
// The machine-wide "Quelmora" folder: $QUELMORA_PROGRAMDATA/Quelmora when the override is set, else
// /var/lib/quelmora.
std::filesystem::path ProgramDataQuelmoraDir();
// Fallback for the machine-wide folder when it does not exist and cannot be made:
// ${XDG_STATE_HOME:-~/.local/state}/Quelmora.
std::filesystem::path StateQuelmoraDir();
// Temporary folder: $TMPDIR, else /tmp.
std::filesystem::path TempDir();
// Program files: $QUELMORA_PROGRAMFILES, else /opt/quelmora.
std::filesystem::path ProgramFilesDir();
// The user's documents folder: $XDG_DOCUMENTS_DIR, else ~/Documents.
std::filesystem::path DocumentsDir();
// The folder overrides above (QUELMORA_APPDATA, QUELMORA_LOCALAPPDATA, QUELMORA_PROGRAMDATA,
// QUELMORA_PROGRAMFILES, TMPDIR) count in a privileged process only under the test switch (platform/privilege.h);
// from this call on in this process whatever it is: for a root process whose folders must not come from whoever
// started it.
void RefuseFolderOverridesUnlessTesting();

// The user's home: $HOME, else the password database entry of the effective user; in an elevated copy the
// password database entry of PKEXEC_UID.
std::filesystem::path HomeDir();

// Creates the folder and every missing level above it (a fresh account has no ~/.config yet), each new level mode
// 0700; existing levels keep their mode. True when the folder exists as a folder, not a link, afterwards.
bool MakePrivateFolders(const std::filesystem::path& folder);

}  // namespace platform
