#!/usr/bin/env bash
# Builds the Debian package as a user would (a Release build, cpack -G DEB)
# and checks it:
#   - the files: programs in /usr/bin and /usr/sbin, the systemd unit, the
#     desktop entry, the hicolor icon, man pages, copyright, changelog;
#     nothing setuid or setgid, no file capabilities granted by a script;
#   - the control fields: Depends computed from the binaries (libc, Qt 6)
#     plus qt6-qpa-plugins, a maintainer, a description;
#   - the unit starts the packaged service on the socket the programs use;
#   - removal without systemd stops a service started by hand from
#     /usr/sbin/nimbrel-filterd and leaves one started from another path;
#   - desktop-file-validate accepts the desktop entry;
#   - lintian reports no error.
#
#   debian_package.sh SOURCE_DIR BUILD_DIR GENERATOR [LAUNCHER]
# Exit 77: skipped (a tool is missing; scripts/install-deps.sh installs them).
set -euo pipefail
source_dir=$1 build=$2 generator=$3 launcher=${4:-}

for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate fakeroot; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

launch=()
[ -n "$launcher" ] && launch=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher")
# Only what the package holds is built: install does not build everything.
# The steps' output is kept in a log, shown when a step fails.
mkdir -p "$build"
log="$build/package.log"
step() {
  "$@" >>"$log" 2>&1 || { tail -n 60 "$log"; echo "FAIL: $*"; exit 1; }
}
: >"$log"
step cmake -S "$source_dir" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launch[@]}"
step cmake --build "$build" -j 2 --target nimbrel nimbrel-inspect nimbrel-context-menu nimbrel-filterd nimbrel-filter-holder \
  nimbrel_package_files
rm -f "$build"/nimbrel_*.deb
step cpack -G DEB -B "$build" --config "$build/CPackConfig.cmake"
deb=$(ls "$build"/nimbrel_*_*.deb)
echo "package: $deb"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Files.
listing=$(dpkg-deb -c "$deb")
echo "$listing"
for file in usr/bin/nimbrel usr/bin/nimbrel-inspect usr/bin/nimbrel-context-menu usr/sbin/nimbrel-filterd \
            usr/sbin/nimbrel-filter-holder usr/lib/systemd/system/nimbrel-filter-holder.service \
            usr/lib/systemd/system/nimbrel-filterd.service usr/share/applications/nimbrel.desktop \
            usr/share/icons/hicolor/scalable/apps/nimbrel.svg usr/share/doc/nimbrel/copyright \
            usr/share/doc/nimbrel/changelog.Debian.gz usr/share/man/man1/nimbrel.1.gz \
            usr/share/man/man1/nimbrel-inspect.1.gz usr/share/man/man1/nimbrel-context-menu.1.gz \
            usr/share/man/man5/nimbrel_cfg.json.5.gz usr/share/man/man8/nimbrel-filterd.8.gz \
            usr/share/man/man8/nimbrel-filter-holder.8.gz; do
  grep -q " \./$file\$" <<<"$listing" || fail "$file is not in the package"
done
awk '{print $1, $2}' <<<"$listing" | grep -v ' root/root$' && fail "files not owned by root"
awk '{print $1}' <<<"$listing" | grep -E '^.{3}[sS]|^.{6}[sS]' && fail "setuid or setgid files"

# Control fields.
echo "--- control"
dpkg-deb -f "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
for package in qt6-qpa-plugins libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6dbus6; do
  tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$package" || fail "Depends lacks $package: $depends"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 2 ] || fail "no long Description"

work=$(mktemp -d /var/tmp/nimbrel-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

# Maintainer scripts: the service's unit is enabled and started only through
# systemd, stopped on removal; no script grants capabilities or privileges.
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
done
grep -q 'deb-systemd-invoke "$action" "$unit"' "$work/control/postinst" || fail "postinst starts no service"
grep -q '/run/systemd/system' "$work/control/postinst" || fail "postinst starts the service without systemd"
grep -q 'deb-systemd-invoke stop "$unit"' "$work/control/prerm" || fail "prerm stops no service"
grep -q 'deb-systemd-helper disable "$unit"' "$work/control/postrm" || fail "postrm disables no service"
grep -nE 'setcap|chmod [ug]?\+s|chmod [0-7]*[2467][0-7]{3}' "$work/control"/* && fail "a script grants privileges"
if command -v getcap >/dev/null; then
  caps=$(getcap -r "$work/root" 2>/dev/null || true)
  [ -z "$caps" ] || fail "file capabilities: $caps"
fi

# Removal without systemd: prerm stops a service that runs the packaged
# /usr/sbin/nimbrel-filterd (started by hand, in the background) and leaves
# one started from another path. Run for real in a mount namespace of its
# own, where /usr/sbin shows the packaged service (an overlay); needs root.
if [ "$(id -u)" = 0 ] && [ ! -d /run/systemd/system ] && command -v unshare >/dev/null &&
   command -v start-stop-daemon >/dev/null; then
  mkdir -p "$work/other"
  cp "$work/root/usr/sbin/nimbrel-filterd" "$work/other/nimbrel-filterd"
  removal=$(timeout 120 unshare --mount --propagation private -- bash -c '
    work=$1
    mount -t overlay overlay -o "lowerdir=$work/root/usr/sbin:/usr/sbin" /usr/sbin || { echo skipped; exit 0; }
    start-stop-daemon --start --background --make-pidfile --pidfile "$work/ours.pid" \
      --exec /usr/sbin/nimbrel-filterd -- --socket "$work/ours.sock" --state "$work/ours-state"
    "$work/other/nimbrel-filterd" --socket "$work/other.sock" --state "$work/other-state" >/dev/null &
    other=$!
    for i in $(seq 100); do [ -S "$work/ours.sock" ] && [ -S "$work/other.sock" ] && break; sleep 0.1; done
    ours=$(cat "$work/ours.pid")
    sh "$work/control/prerm" remove >/dev/null 2>&1
    # The service may still be ending (its marks go) when prerm returns.
    for i in $(seq 300); do kill -0 "$ours" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$ours" 2>/dev/null; then echo "ours runs on"; kill "$ours"; else echo "ours stopped"; fi
    if kill -0 "$other" 2>/dev/null; then echo "other runs on"; kill "$other"; wait "$other"; else echo "other stopped"; fi
  ' bash "$work" 2>&1) || true
  echo "--- removal without systemd: $removal"
  if ! grep -qx skipped <<<"$removal"; then
    grep -qx "ours stopped" <<<"$removal" || fail "prerm left the hand-started service running"
    grep -qx "other runs on" <<<"$removal" || fail "prerm stopped a service started from another path"
  fi
else
  echo "--- removal without systemd: skipped (needs root, no systemd, unshare)"
fi

# The unit runs the packaged service with its default socket, the one the
# program and nimbrel-inspect connect to.
unit="$work/root/usr/lib/systemd/system/nimbrel-filterd.service"
grep -qx 'ExecStart=/usr/sbin/nimbrel-filterd' "$unit" || fail "the unit does not start /usr/sbin/nimbrel-filterd"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "the unit is not wanted at boot"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart on failure"
grep -qx 'Before=systemd-user-sessions.service' "$unit" || fail "the unit does not start before users log in"
grep -qx 'Requires=nimbrel-filter-holder.service' "$unit" || fail "the unit does not require its holder"
grep -qx 'LimitNOFILE=65536' "$unit" || fail "the unit leaves the service at the default descriptor limit"
grep -qx 'OOMScoreAdjust=-900' "$unit" || fail "the unit lets the OOM killer pick the service"
grep -q '^MemoryMax=' "$unit" || fail "the unit gives the service no memory bound of its own"
holder_unit="$work/root/usr/lib/systemd/system/nimbrel-filter-holder.service"
grep -qx 'ExecStart=/usr/sbin/nimbrel-filter-holder /run/nimbrel/holder.sock' "$holder_unit" ||
  fail "the holder's unit does not start /usr/sbin/nimbrel-filter-holder on the default socket"
grep -q 'deb-systemd-invoke start "$holder"' "$work/control/postinst" || fail "postinst starts no holder"
grep -q 'deb-systemd-invoke restart "$holder"' "$work/control/postinst" && fail "postinst restarts the holder"
for program in usr/sbin/nimbrel-filterd usr/bin/nimbrel usr/bin/nimbrel-inspect; do
  grep -qa /run/nimbrel/filter.sock "$work/root/$program" || fail "$program does not use /run/nimbrel/filter.sock"
done

# The desktop entry.
desktop-file-validate "$work/root/usr/share/applications/nimbrel.desktop" || fail "desktop-file-validate"
grep -qx 'Exec=nimbrel' "$work/root/usr/share/applications/nimbrel.desktop" || fail "desktop entry Exec"
grep -qx 'Icon=nimbrel' "$work/root/usr/share/applications/nimbrel.desktop" || fail "desktop entry Icon"

# lintian: no errors (its warnings are shown).
echo "--- lintian"
lintian_out=$(lintian "$deb" 2>&1 || true)
echo "$lintian_out"
grep -q '^E: ' <<<"$lintian_out" && fail "lintian reports errors"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "Debian package test passed"
