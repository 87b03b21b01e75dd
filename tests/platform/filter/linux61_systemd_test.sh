#!/usr/bin/env bash
# The package's units on Debian 12's own kernel (6.1) with systemd as init,
# in qemu: nimbrel-filterd.service with its holder, while a partition runs
# and readers read placeholders:
#   - systemctl stop: a read is refused (never zeros); start: the running
#     program serves again;
#   - systemctl restart: the program serves again;
#   - kill -9 of the service (systemctl kill -s KILL): Restart=on-failure
#     brings it back, and the program serves again.
#
#   linux61_systemd_test.sh BUILD_DIR SOURCE_DIR
#
# The guest's root is this Debian 12 machine's own, read-only over 9p under
# a writable overlay, with the build's programs installed where the package
# puts them and the package's units. Placeholders live on an ext4 loop file
# system. KVM where a guest starts under it, TCG otherwise. Exit 77
# (skipped) without root or what it needs (scripts/install-deps.sh).
set -euo pipefail
build=${1:?usage: linux61_systemd_test.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: linux61_systemd_test.sh BUILD_DIR SOURCE_DIR}
source "$source_dir/tests/platform/filter/linux61_guest.sh"
guest_prepare "$build" crc16 crc32c_generic mbcache jbd2 ext4 loop virtio_ring virtio \
  virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci 9pnet 9pnet_virtio netfs fscache 9p overlay
[ -x /lib/systemd/systemd ] || skip "systemd is missing"

# What the guest installs into its overlay before systemd starts.
mkdir -p "$root/payload/sbin" "$root/payload/units"
cp "$filterd" "$holder" "$root/payload/sbin/"
cp "$source_dir/packaging/nimbrel-filterd.service" "$source_dir/packaging/nimbrel-filter-holder.service" \
  "$root/payload/units/"
cat >"$root/payload/units/nimbrel-e2e.service" <<UNIT
[Unit]
Description=Nimbrel end-to-end scenario
After=basic.target
[Service]
Type=oneshot
ExecStart=/bin/sh /nimbrel-e2e.sh
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0
UNIT
cat >"$root/payload/units/nimbrel-e2e.target" <<UNIT
[Unit]
Description=Nimbrel end-to-end scenario
Requires=basic.target nimbrel-e2e.service
After=basic.target nimbrel-e2e.service
UNIT
cp "$inspect" "$root/payload/"
cp "$source_dir/tests/fixtures/ftp_server.py" "$root/payload/"
cat >"$root/payload/nimbrel-e2e.sh" <<'SCENARIO'
say() { echo "guest: $*"; }
say "Linux $(uname -r), systemd $(systemctl --version | head -n 1 | cut -d' ' -f2)"
wait_ready() {  # waits until the service answers on its socket
  for i in $(seq 1 100); do [ -S /run/nimbrel/filter.sock ] && systemctl -q is-active nimbrel-filterd && return 0; sleep 0.2; done
  return 1
}
systemctl daemon-reload
systemctl start nimbrel-filterd || say "start failed"
wait_ready || { say "the service is not ready"; journalctl -b -u nimbrel-filterd -o cat | tail -n 5 | while read -r line; do say "journal: $line"; done; }
say "holder: $(systemctl is-active nimbrel-filter-holder)"
say "filterd: $(journalctl -b -u nimbrel-filterd -o cat | grep '^events:' | head -n 1)"
mkdir -p /data/srv/docs /data/local
head -c 3000000 /dev/urandom >/data/srv/docs/report.bin
for n in 1 2 3 4; do head -c 70000 /dev/urandom >/data/srv/notes$n.bin; done
mkfifo /tmp/server-in
/usr/bin/python3 /nimbrel-payload/ftp_server.py --root /data/srv --user user --password pass </tmp/server-in >/tmp/server.out 2>&1 &
exec 3>/tmp/server-in
until [ -s /tmp/server.out ]; do sleep 0.1; done
port=$(head -n 1 /tmp/server.out)
mkdir -p /data/app
printf '{"PARAMETERS": {}, "PARTITIONS": [{"NAME": "vm", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"}, "LOCAL_PATH": "/data/local", "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "user", "PASSWORD": "pass", "PORT": %s, "ENCODING": 65001}}]}\n' "$port" >/data/app/nimbrel_cfg.json
mkfifo /tmp/inspect-in
NIMBREL_STATE_DIR=/data/state /nimbrel-payload/nimbrel-inspect start /data/app/nimbrel_cfg.json </tmp/inspect-in >/tmp/inspect.out 2>&1 &
exec 4>/tmp/inspect-in
for i in $(seq 1 600); do grep -qx started /tmp/inspect.out && break; sleep 0.2; done
grep -F "placeholders held by" /tmp/inspect.out | while read -r line; do say "program: $line"; done
if cmp -s /data/local/docs/report.bin /data/srv/docs/report.bin; then say "RESULT read ok"; else say "RESULT read failed"; fi
read_refused() {  # FILE
  if cat "$1" >/tmp/r.out 2>/tmp/r.err; then echo "gave data"; elif [ -s /tmp/r.out ]; then echo "gave bytes"; else echo "refused"; fi
}
read_again() {  # N: the running program serves notesN once the service is back
  for i in $(seq 1 60); do cmp -s /data/local/notes$1.bin /data/srv/notes$1.bin && return 0; sleep 0.5; done
  return 1
}
systemctl stop nimbrel-filterd
say "RESULT stop: read $(read_refused /data/local/notes1.bin), holder $(systemctl is-active nimbrel-filter-holder)"
systemctl start nimbrel-filterd
wait_ready
read_again 1 && say "RESULT after stop and start: served" || say "RESULT after stop and start: not served"
systemctl restart nimbrel-filterd
wait_ready
read_again 2 && say "RESULT after restart: served" || say "RESULT after restart: not served"
systemctl kill -s KILL nimbrel-filterd
sleep 0.3
say "RESULT kill: read $(read_refused /data/local/notes3.bin)"
sleep 2
wait_ready
say "RESULT kill: restarted $(systemctl show -p NRestarts --value nimbrel-filterd) time(s)"
read_again 4 && say "RESULT after kill: served" || say "RESULT after kill: not served"
echo exit >&4
say "end"
systemctl poweroff --force
SCENARIO

cat >"$root/init" <<'INIT'
#!/bin/sh
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in $(cat /modules/order); do insmod /modules/$module.ko || echo "guest: insmod $module failed"; done
mkdir -p /lower /upper /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose hostroot /lower || echo "guest: no 9p root"
mount -t tmpfs -o size=1g tmpfs /upper
mkdir -p /upper/u /upper/w
mount -t overlay -o lowerdir=/lower,upperdir=/upper/u,workdir=/upper/w overlay /newroot || echo "guest: no overlay"
mkdir -p /newroot/nimbrel-payload /newroot/data
cp /payload/* /newroot/nimbrel-payload/ 2>/dev/null
cp /payload/sbin/* /newroot/usr/sbin/
cp /payload/units/* /newroot/etc/systemd/system/
cp /payload/nimbrel-e2e.sh /newroot/nimbrel-e2e.sh
cp /disk.img /newroot/disk.img
mount -t ext4 -o loop /newroot/disk.img /newroot/data || echo "guest: no ext4"
echo "nimbrel-vm" >/newroot/etc/hostname
# The host's own /proc, /sys, /run and /tmp show through 9p: the guest's
# go over them before systemd starts.
umount /proc /sys
mount -t proc proc /newroot/proc
mount -t sysfs sys /newroot/sys
mount -t tmpfs -o mode=0755 tmpfs /newroot/run
mount -t tmpfs tmpfs /newroot/tmp
mount --move /dev /newroot/dev 2>/dev/null || umount /dev
exec switch_root /newroot /lib/systemd/systemd systemd.unit=nimbrel-e2e.target
INIT
chmod 755 "$root/init"
guest_pack
guest_boot "$work/console.log" 900 "guest: end" -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -append "console=ttyS0 rdinit=/init panic=-1 quiet systemd.show_status=0"
grep '^guest: ' "$work/console.log" || true

failures=0
expect "guest: Linux $release" "the guest did not run Linux $release"
expect "guest: holder: active" "the holder did not run"
expect "guest: filterd: events: open (Linux $release has no pre-content events)" "the service did not name open-permission events"
expect "guest: RESULT read ok" "cat of a placeholder did not give the server's bytes"
expect "guest: RESULT stop: read refused, holder active" "a read during systemctl stop was not refused by the holder"
expect "guest: RESULT after stop and start: served" "the program did not serve again after stop and start"
expect "guest: RESULT after restart: served" "the program did not serve again after a restart"
expect "guest: RESULT kill: read refused" "a read after kill -9 was not refused"
expect "guest: RESULT kill: restarted 1 time(s)" "Restart=on-failure did not bring the service back"
expect "guest: RESULT after kill: served" "the program did not serve again after the service was killed"
guest_verdict "systemd"
