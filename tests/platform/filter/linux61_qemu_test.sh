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
source "$source_dir/tests/platform/filter/linux61_guest.sh"
guest_prepare "$build" crc16 crc32c_generic mbcache jbd2 ext4 loop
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
mkdir -p "$root/srv/docs"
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
for module in $(cat /modules/order); do insmod /modules/$module.ko; done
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
grep -E "placeholders held by|^Start refused|^Left out" /tmp/inspect.out | while read -r line; do say "program: $line"; done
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
guest_pack
guest_boot "$work/console.log" 900 "guest: end" -append "console=ttyS0 rdinit=/init panic=-1 quiet"
grep '^guest: ' "$work/console.log" || true

expect "guest: Linux $release" "the guest did not run Linux $release"
expect "guest: filterd: events: open (Linux $release has no pre-content events)" "the service did not name open-permission events"
expect "guest: program: Sync root /data/local: placeholders held by open-permission events" "the program did not log its mode"
expect "guest: RESULT read ok" "cat of a placeholder did not give the server's bytes"
expect "guest: RESULT read while down refused" "a read while the service was down was not refused"
expect "guest: RESULT read after restart ok" "the program did not serve again after the service came back"
expect "guest: RESULT no-provider read refused" "a read without a provider was not refused"
guest_verdict "end-to-end"
