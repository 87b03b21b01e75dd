#!/usr/bin/env bash
# A placeholder read end to end on Debian 12's own kernel (the package
# linux-image-amd64 depends on, Linux 6.1), booted in qemu:
#   nimbrel-filterd starts and says it holds placeholders by open-permission
#   events (6.1 has no pre-content events), nimbrel-inspect start populates a
#   partition from a real FTP server (pyftpdlib) in the guest, and cat of a
#   placeholder gives the server's bytes; cat of one whose provider is gone
#   gives an error, never zeros; after kill -9 of the service a read is
#   refused by its holder, and once a new service is up the running program
#   serves again.
#
#   linux61_qemu_test.sh BUILD_DIR SOURCE_DIR
#
# The guest's root file system is an initramfs made from this Debian 12
# machine's own files: busybox-static for the shell, the build's programs
# with the libraries they load, and Python with pyftpdlib for the server.
# KVM is used where /dev/kvm lets a guest start; where it exists but a guest
# never starts, or is missing, the guest runs under TCG. The kernel package
# is downloaded once through apt into $NIMBREL_QEMU_CACHE
# (/var/cache/nimbrel-test-kernel). Exit 77 (skipped) without root or
# without what it needs (scripts/install-deps.sh installs it).
set -euo pipefail
build=${1:?usage: linux61_qemu_test.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: linux61_qemu_test.sh BUILD_DIR SOURCE_DIR}
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
for tool in qemu-system-x86_64 cpio apt-get dpkg-deb /bin/busybox /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh)"
done
[ -d /usr/lib/python3/dist-packages/pyftpdlib ] || skip "python3-pyftpdlib is missing"
filterd="$build/src/platform/filter/nimbrel-filterd"
holder="$build/src/platform/filter/nimbrel-filter-holder"
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
for program in "$filterd" "$holder" "$inspect"; do [ -x "$program" ] || skip "$program is not built"; done

work=$(mktemp -d /var/tmp/nimbrel-qemu-XXXXXX)
qemu_pid=
cleanup() {
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The kernel: the image package linux-image-amd64 depends on.
cache=${NIMBREL_QEMU_CACHE:-/var/cache/nimbrel-test-kernel}
package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ {print $2; exit}')
[ -n "$package" ] || skip "apt knows no linux-image-amd64"
deb=$(ls "$cache/${package}"_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  mkdir -p "$cache"
  (cd "$cache" && apt-get download "$package" >/dev/null 2>&1) || skip "cannot download $package"
  deb=$(ls "$cache/${package}"_*.deb | head -n 1)
fi
mkdir -p "$work/kernel"
# The image, and the modules of an ext4 file system on a loop device (tmpfs
# keeps no user.* attributes before Linux 6.6: placeholders cannot live there).
modules="crc16 crc32c_generic mbcache jbd2 ext4 loop"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/kernel" --wildcards './boot/vmlinuz-*' \
  './lib/modules/*/kernel/lib/crc16.ko' './lib/modules/*/kernel/crypto/crc32c_generic.ko' \
  './lib/modules/*/kernel/fs/mbcache.ko' './lib/modules/*/kernel/fs/jbd2/jbd2.ko' \
  './lib/modules/*/kernel/fs/ext4/ext4.ko' './lib/modules/*/kernel/drivers/block/loop.ko'
kernel=$(ls "$work"/kernel/boot/vmlinuz-*)
release=${kernel##*/vmlinuz-}
echo "kernel: $package ($release)"

# The guest's root.
root="$work/root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,etc,srv/docs,nimbrel,app,var/tmp,var/lib}
cp /bin/busybox "$root/bin/busybox"
mkdir -p "$root/modules"
for module in $modules; do cp "$(find "$work/kernel/lib/modules" -name "$module.ko")" "$root/modules/"; done
command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 is missing (e2fsprogs)"
truncate -s 64M "$root/disk.img"
mkfs.ext4 -q -F "$root/disk.img"
for applet in sh insmod losetup mount mkdir mkfifo cat cmp echo sleep grep head od poweroff ip ls stat sync uname; do
  ln -s busybox "$root/bin/$applet"
done
# A file and its libraries (the loader included), at their own paths.
copy_with_libraries() {
  local file=$1 library
  mkdir -p "$root$(dirname "$file")"
  cp -L "$file" "$root$file"
  for library in $(ldd "$file" 2>/dev/null | grep -oE '/[^ ]+' || true); do
    [ -e "$root$library" ] && continue
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}
for program in "$filterd" "$holder" "$inspect"; do
  copy_with_libraries "$program"
  cp -L "$program" "$root/nimbrel/"
done
copy_with_libraries /usr/bin/python3
python_lib=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')
mkdir -p "$root$python_lib" "$root/usr/lib/python3/dist-packages"
tar -C "$python_lib" --exclude=./test --exclude=./idlelib --exclude=./tkinter --exclude=./ensurepip \
  --exclude=./lib2to3 --exclude='./config-*' -cf - . | tar -C "$root$python_lib" -xf -
for module in "$python_lib"/lib-dynload/*.so; do copy_with_libraries "$module"; done
cp -r /usr/lib/python3/dist-packages/pyftpdlib "$root/usr/lib/python3/dist-packages/"
cp "$source_dir/tests/fixtures/ftp_server.py" "$root/nimbrel/"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
head -c 3000000 /dev/urandom >"$root/srv/docs/report.bin"
head -c 70000 /dev/urandom >"$root/srv/notes.bin"
head -c 5000 /dev/urandom >"$root/srv/other.bin"

cat >"$root/init" <<'INIT'
#!/bin/sh
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ip link set lo up
for module in crc16 crc32c_generic mbcache jbd2 ext4 loop; do insmod /modules/$module.ko; done
mkdir -p /data
mount -t ext4 -o loop /disk.img /data || echo "guest: no ext4 file system"
echo "guest: Linux $(uname -r)"
say() { echo "guest: $*"; }
finish() { sync; echo "guest: end"; poweroff -f; }
wait_for() {  # FILE LINE SECONDS
  i=0
  while ! grep -qx "$2" "$1" 2>/dev/null; do
    i=$((i + 1)); [ "$i" -gt $(($3 * 10)) ] && return 1; sleep 0.1
  done
}
/nimbrel/nimbrel-filterd >/tmp/filterd.out 2>&1 &
filterd_pid=$!
wait_for /tmp/filterd.out ready 120 || { say "filterd did not start"; cat /tmp/filterd.out; finish; }
while read -r line; do say "filterd: $line"; done </tmp/filterd.out
# The server ends when its input closes: a pipe held open here.
mkfifo /tmp/server-in
/usr/bin/python3 /nimbrel/ftp_server.py --root /srv --user user --password pass </tmp/server-in >/tmp/server.out 2>&1 &
exec 3>/tmp/server-in
i=0; until [ -s /tmp/server.out ]; do i=$((i + 1)); [ $i -gt 600 ] && break; sleep 0.1; done
port=$(head -n 1 /tmp/server.out)
say "ftp port $port"
mkdir -p /data/local
ln -s /data/local /local
printf '{"PARAMETERS": {}, "PARTITIONS": [{"NAME": "vm", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"}, "LOCAL_PATH": "/data/local", "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "user", "PASSWORD": "pass", "PORT": %s, "ENCODING": 65001}}]}\n' "$port" >/app/nimbrel_cfg.json
mkfifo /tmp/inspect-in
NIMBREL_STATE_DIR=/data/state /nimbrel/nimbrel-inspect start /app/nimbrel_cfg.json </tmp/inspect-in >/tmp/inspect.out 2>&1 &
inspect_pid=$!
exec 4>/tmp/inspect-in
wait_for /tmp/inspect.out started 300 || { say "start did not finish"; cat /tmp/inspect.out; finish; }
head -n 40 /tmp/inspect.out | while read -r line; do say "program: $line"; done
if cmp /local/docs/report.bin /srv/docs/report.bin; then say "RESULT read ok"; else say "RESULT read failed"; fi
# The service killed: its holder refuses the read; once a new service is
# up, the running program attaches to it again and serves.
kill -9 "$filterd_pid"
wait "$filterd_pid" 2>/dev/null
if cat /local/notes.bin >/tmp/down.out 2>/tmp/down.err; then
  say "RESULT read while down gave data"
elif [ -s /tmp/down.out ]; then
  say "RESULT read while down gave bytes"
else
  say "RESULT read while down refused: $(cat /tmp/down.err)"
fi
/nimbrel/nimbrel-filterd >/tmp/filterd2.out 2>&1 &
wait_for /tmp/filterd2.out ready 120 || say "filterd did not start again"
i=0
until cmp -s /local/notes.bin /srv/notes.bin; do
  i=$((i + 1)); [ $i -gt 60 ] && break; sleep 0.5
done
if cmp -s /local/notes.bin /srv/notes.bin; then say "RESULT read after restart ok"; else say "RESULT read after restart failed"; fi
echo exit >&4
exec 4>&-
wait "$inspect_pid"
# No provider: an error, never the holes.
if cat /local/other.bin >/tmp/notes.out 2>/tmp/notes.err; then
  say "RESULT no-provider read gave data"
elif [ -s /tmp/notes.out ]; then
  say "RESULT no-provider read gave bytes"
else
  say "RESULT no-provider read refused: $(cat /tmp/notes.err)"
fi
finish
INIT
chmod 755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
echo "initramfs: $(du -h "$work/initrd.gz" | cut -f1)"

# Boots the guest with the accelerator given; its console goes to a file.
# True once the guest has said "guest: end" (or within the time given, the
# kernel's first line when probing).
boot() {
  local accel=$1 console=$2 limit=$3 until_line=$4 cpu
  cpu=max
  [ "$accel" = kvm ] && cpu=host
  : >"$console"
  qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -m 1536 -smp 2 -no-reboot -display none -monitor none \
    -serial "file:$console" -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 rdinit=/init panic=-1 quiet" &
  qemu_pid=$!
  local waited=0
  while kill -0 "$qemu_pid" 2>/dev/null && ! grep -q "$until_line" "$console"; do
    sleep 1
    waited=$((waited + 1))
    if [ "$waited" -ge "$limit" ]; then
      kill "$qemu_pid" 2>/dev/null || true
      wait "$qemu_pid" 2>/dev/null || true
      qemu_pid=
      return 1
    fi
  done
  grep -q "$until_line" "$console"
}

accel=tcg
if [ -w /dev/kvm ] && boot kvm "$work/probe.log" 60 "guest: Linux"; then accel=kvm; fi
[ -n "$qemu_pid" ] && { kill "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true; qemu_pid=; }
echo "accelerator: $accel"
begin=$(date +%s)
boot "$accel" "$work/console.log" 900 "guest: end" || true
[ -n "$qemu_pid" ] && { wait "$qemu_pid" 2>/dev/null || true; qemu_pid=; }
echo "guest ran $(( $(date +%s) - begin )) s"
grep '^guest: ' "$work/console.log" || true

failures=0
expect() { grep -qF "$1" "$work/console.log" || { echo "FAIL: $2"; failures=$((failures + 1)); }; }
reject() { grep -qF "$1" "$work/console.log" && { echo "FAIL: $2"; failures=$((failures + 1)); }; return 0; }
expect "guest: Linux $release" "the guest did not run Linux $release"
expect "guest: filterd: events: open (Linux $release has no pre-content events)" "the service did not name open-permission events"
expect "guest: program: Sync root /data/local: placeholders held by open-permission events" "the program did not log its mode"
expect "guest: RESULT read ok" "cat of a placeholder did not give the server's bytes"
expect "guest: RESULT read while down refused" "a read while the service was down was not refused"
expect "guest: RESULT read after restart ok" "the program did not serve again after the service came back"
expect "guest: RESULT no-provider read refused" "a read without a provider was not refused"
if [ "$failures" -ne 0 ]; then
  echo "--- console"
  tail -n 80 "$work/console.log"
  exit 1
fi
echo "Linux $release test passed ($accel)"
