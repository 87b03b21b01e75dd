# Sourced by the tests that boot Debian 12's own kernel (the package
# linux-image-amd64 depends on, Linux 6.1) in qemu. Sets and provides:
#
#   skip TEXT                 exit 77 (the test is skipped) with a reason
#   guest_prepare BUILD MODULE...
#                             checks the tools, makes $work (removed at exit),
#                             downloads the kernel package once through apt
#                             into $NIMBREL_QEMU_CACHE (/var/cache/nimbrel-test-kernel)
#                             and sets $kernel and $release; makes the guest's
#                             initramfs root $root with busybox, the modules
#                             named (loaded in that order from /modules/order)
#                             and an ext4 image /disk.img (tmpfs keeps no
#                             user.* attributes before Linux 6.6); sets
#                             $filterd, $holder and $inspect of BUILD
#   copy_with_libraries FILE  FILE and the libraries it loads into $root
#   guest_pack                packs $root into $work/initrd.gz
#   guest_boot CONSOLE SECONDS LINE [QEMU ARGUMENT...]
#                             boots until the console shows LINE (KVM where
#                             a guest starts under it, else TCG)
#   expect TEXT WHY           counts a failure when the console lacks TEXT
#   guest_verdict NAME        the console's end on failure; exit status
skip() { echo "SKIP: $*"; exit 77; }

guest_prepare() {
  local build=$1 module applet
  shift
  [ "$(id -u)" = 0 ] || skip "needs root"
  for applet in qemu-system-x86_64 cpio apt-get dpkg-deb mkfs.ext4 /bin/busybox /usr/bin/python3; do
    command -v "$applet" >/dev/null || skip "$applet is missing (scripts/install-deps.sh)"
  done
  [ -d /usr/lib/python3/dist-packages/pyftpdlib ] || skip "python3-pyftpdlib is missing"
  filterd="$build/src/platform/filter/nimbrel-filterd"
  holder="$build/src/platform/filter/nimbrel-filter-holder"
  inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
  local program
  for program in "$filterd" "$holder" "$inspect"; do [ -x "$program" ] || skip "$program is not built"; done

  work=$(mktemp -d /var/tmp/nimbrel-qemu-XXXXXX)
  qemu_pid=
  trap guest_cleanup EXIT

  local cache=${NIMBREL_QEMU_CACHE:-/var/cache/nimbrel-test-kernel} package deb
  package=$(apt-cache depends linux-image-amd64 2>/dev/null |
            awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ {print $2; exit}')
  [ -n "$package" ] || skip "apt knows no linux-image-amd64"
  deb=$(ls "$cache/${package}"_*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    mkdir -p "$cache"
    (cd "$cache" && apt-get download "$package" >/dev/null 2>&1) || skip "cannot download $package"
    deb=$(ls "$cache/${package}"_*.deb | head -n 1)
  fi
  mkdir -p "$work/kernel"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/kernel" --wildcards './boot/vmlinuz-*' './lib/modules/*.ko'
  kernel=$(ls "$work"/kernel/boot/vmlinuz-*)
  release=${kernel##*/vmlinuz-}
  echo "kernel: $package ($release)"

  root="$work/root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,etc,nimbrel,app,var/tmp,var/lib,modules}
  cp /bin/busybox "$root/bin/busybox"
  for applet in sh insmod losetup mount umount mkdir mkfifo cat cmp cp echo sleep grep head ip ls poweroff \
                stat switch_root sync uname; do
    ln -s busybox "$root/bin/$applet"
  done
  : >"$root/modules/order"
  for module in "$@"; do
    cp "$(find "$work/kernel/lib/modules" -name "$module.ko" | head -n 1)" "$root/modules/"
    echo "$module" >>"$root/modules/order"
  done
  truncate -s 96M "$root/disk.img"
  mkfs.ext4 -q -F "$root/disk.img"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\n' >"$root/etc/group"
}

guest_cleanup() {
  if [ -n "${qemu_pid:-}" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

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

guest_pack() {
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
  echo "initramfs: $(du -h "$work/initrd.gz" | cut -f1)"
}

# One boot: true once the console shows the line, false when qemu ended
# first or the time ran out (qemu is then ended).
boot_once() {
  local accel=$1 console=$2 limit=$3 line=$4 cpu=max waited=0
  shift 4
  [ "$accel" = kvm ] && cpu=host
  : >"$console"
  qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -m 2048 -smp 2 -no-reboot -display none -monitor none \
    -serial "file:$console" -kernel "$kernel" -initrd "$work/initrd.gz" "$@" &
  qemu_pid=$!
  while kill -0 "$qemu_pid" 2>/dev/null && ! grep -q "$line" "$console"; do
    sleep 1
    waited=$((waited + 1))
    [ "$waited" -ge "$limit" ] && break
  done
  local seen=1
  grep -q "$line" "$console" && seen=0
  if [ "$seen" != 0 ] || [ "$line" = "guest: Linux" ]; then
    kill "$qemu_pid" 2>/dev/null || true
  fi
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
  return "$seen"
}

# KVM only where a guest really starts under it: on some machines /dev/kvm
# exists and a guest never gets to its first line.
guest_boot() {
  local console=$1 limit=$2 line=$3 accel=tcg begin
  shift 3
  if [ -w /dev/kvm ] && boot_once kvm "$work/probe.log" 60 "guest: Linux" "$@"; then accel=kvm; fi
  echo "accelerator: $accel"
  begin=$(date +%s)
  boot_once "$accel" "$console" "$limit" "$line" "$@" || true
  echo "guest ran $(( $(date +%s) - begin )) s"
}

failures=0
expect() {
  grep -qF "$1" "$work/console.log" || { echo "FAIL: $2"; failures=$((failures + 1)); }
  return 0
}

guest_verdict() {
  if [ "$failures" -ne 0 ]; then
    echo "--- console"
    tail -n 100 "$work/console.log"
    exit 1
  fi
  echo "Linux $release $1 test passed"
}
