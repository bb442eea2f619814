# The machine data folder's layout, made new or taken back from an older install, by root (sourced text: a script
# that needs it carries it in place of its "#@include machine-folder.sh" line).
#
# Root writes its own files only where nobody else can change a name: the folder and logs/ are root's alone
# (0755). What the unprivileged console writes lives in group folders root never writes into (received, nas,
# avatars, drivers: root:group 2770) or in two files made here group-writable inside root's folders and written in
# place by the console (logs/tray.log, nas.json: root:group 0660). Everything below runs by name, which is safe
# because the folders above are checked first and the folder itself is made root's alone before anything inside
# is looked at.

# True when the folder is root's and nobody else may change a name in it (a sticky folder of root's, like /tmp,
# passes: nobody may rename what root owns there). A link is followed only when root owns it.
mf_root_folder() {
  [ -d "$1" ] || return 1
  if [ -L "$1" ]; then
    [ "$(stat -c %u -- "$1")" = 0 ] || return 1
  fi
  # shellcheck disable=SC2046 # owner and mode, two words
  set -- $(stat -L -c '%u %a' -- "$1")
  [ "$1" = 0 ] || return 1
  [ $((0$2 & 022)) -eq 0 ] || [ $((0$2 & 01000)) -ne 0 ]
}

# Every folder above the given absolute path.
mf_parents_root() {
  mf_p=${1%/*}
  while [ -n "$mf_p" ]; do
    mf_root_folder "$mf_p" || return 1
    mf_p=${mf_p%/*}
  done
  mf_root_folder /
}

# A folder (made when missing; anything else under its name goes) with owner, group and mode; setgid only when
# the mode asks for it.
mf_folder() {
  if [ -L "$1" ] || { [ -e "$1" ] && [ ! -d "$1" ]; }; then
    rm -f -- "$1" || return 1
  fi
  [ -d "$1" ] || mkdir -- "$1" || return 1
  chown "0:$2" -- "$1" && chmod "$3" -- "$1" || return 1
  case $3 in 2*) ;; *) chmod g-s -- "$1" ;; esac
}

# A file the console writes in place: a regular one-name file keeps its content, anything else goes and an empty
# one takes its place.
mf_shared_file() {
  if [ -L "$1" ] || { [ -e "$1" ] && { [ ! -f "$1" ] || [ "$(stat -c %h -- "$1")" != 1 ]; }; }; then
    rm -rf -- "$1" || return 1
  fi
  [ -e "$1" ] || : > "$1" || return 1
  chown "0:$2" -- "$1" && chmod 0660 -- "$1"
}

# A name root writes: whatever a member put there (owned by someone else, or a second name of a file) goes.
mf_root_owned() {
  [ -e "$1" ] || [ -L "$1" ] || return 0
  if [ "$(stat -c %u -- "$1")" != 0 ] || { [ -f "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %h -- "$1")" != 1 ]; }; then
    rm -rf -- "$1"
  fi
}

# machine_folder DIR [GID]: the folder and, with the group id, the console's parts of it. False (nothing
# changed) when a folder above DIR is not root's alone or DIR is a link.
machine_folder() {
  mf_parents_root "$1" || return 1
  if [ ! -d "$1" ]; then
    [ -L "$1" ] && return 1
    mkdir -- "$1" || return 1
  fi
  [ -L "$1" ] && return 1
  chown 0:0 -- "$1" && chmod 0755 -- "$1" && chmod g-s -- "$1" || return 1
  # From here on only root can change a name in the folder.
  mf_folder "$1/logs" 0 0755 || return 1
  for mf_f in config.json install-result.txt relay-diag.log logs/update-result.json logs/updates.log; do
    mf_root_owned "$1/$mf_f"
  done
  [ -n "${2:-}" ] || return 0
  for mf_d in received nas avatars drivers; do
    mf_folder "$1/$mf_d" "$2" 2770 || return 1
  done
  mf_shared_file "$1/logs/tray.log" "$2" && mf_shared_file "$1/nas.json" "$2"
}
