# The test VM, sourced by the end-to-end commands: a Debian 6.1 kernel under
# qemu (KVM when the machine offers it, else TCG) that sees this machine's /
# read-only over virtio-9p, with a tmpfs overlay on top so the guest can write
# (its own /etc/kinolink.ini, the GStreamer registry cache). No network device:
# the camera simulator runs in the guest on 127.0.0.1. A second, writable 9p
# share is the guest's /run/out, through which results come back.
#
# vm_find_kernel            sets VM_KVER (a 6.1 kernel with v4l2loopback built), or fails with why
# vm_prepare OUT            builds OUT/initrd.gz, OUT/probe.gz and OUT/gst-registry.bin
# vm_run OUT SCRIPT LIMIT   boots, runs SCRIPT (bash, as root) in the guest, powers off
#                           (VM_APPEND=kl.systemd: as a unit of a booted systemd);
#                           the console goes to OUT/console.log; lines the guest prints
#                           as "@@ STAGE <text>" are shown as they come, after VM_STAGE_PREFIX;
#                           fails after LIMIT s, stretched by the guest's measure of how
#                           much slower it runs (OUT/slower) up to 3 x LIMIT. VM_ACCEL
#                           tells kvm or tcg afterwards.
# vm_guest OUT LIMIT VAR=VALUE...
#                           vm_run of tests/e2e/guest.sh with those variables (KL_MODE, KL_BUILD, ...)
#                           and KL_OUT=/run/out
# e2e_build DIR             builds the service, the camera simulator and the test application

# The kernel packages need INITRD=No: the VM boots without Debian's initrd.
# The guest's browsers and v4l2-ctl come from this machine's files too.
VM_PACKAGES=(qemu-system-x86 linux-image-amd64 linux-headers-amd64 v4l2loopback-dkms busybox-static kmod cpio procps python3
  chromium firefox-esr v4l-utils)

vm_find_kernel() {
  local k
  VM_KVER=""
  for k in $(ls /boot/vmlinuz-6.1.* 2>/dev/null | sed 's|/boot/vmlinuz-||' | sort -V -r); do
    if [ -n "$(find "/lib/modules/$k" -name 'v4l2loopback.ko*' -print -quit 2>/dev/null)" ]; then
      VM_KVER=$k
      return 0
    fi
  done
  echo "no /boot/vmlinuz-6.1.* with a v4l2loopback module (packages: ${VM_PACKAGES[*]})" >&2
  return 1
}

vm_prepare() {
  local out ir m ko
  out=$(cd "$1" && pwd) || return 1
  ir=$out/initramfs
  rm -rf "$ir"
  mkdir -p "$ir"/{bin,dev,proc,sys,lower,rw,host,mods}
  cp /bin/busybox "$ir/bin/busybox"
  # modules.dep order; these are modules (=m) in Debian's configuration
  for m in virtio_pci 9pnet_virtio 9p overlay; do
    modprobe -S "$VM_KVER" --show-depends "$m" | awk '$1=="insmod"{print $2}'
  done | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$ir/mods/"
    basename "$ko" >> "$ir/mods/order"
  done
  cat > "$ir/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in $(cat /mods/order); do insmod /mods/$m || echo "VM: insmod $m failed"; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose root /lower \
  || { echo "VM: cannot mount the host's root"; poweroff -f; }
mount -t tmpfs -o mode=755 tmpfs /rw && mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /host \
  || { echo "VM: cannot mount the overlay root"; poweroff -f; }
mount -t proc proc /host/proc; mount -t sysfs sys /host/sys; mount -t devtmpfs dev /host/dev
# /tmp stays the overlay's: a checkout or build below the host's /tmp must stay visible.
mount -t tmpfs -o mode=755 tmpfs /host/run
mkdir -p /host/dev/shm /host/dev/pts /host/run/out
mount -t tmpfs tmpfs /host/dev/shm; mount -t devpts devpts /host/dev/pts
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /host/run/out || echo "VM: cannot mount the out share"
ip link set lo up
echo "VM: root ready at $(cut -d' ' -f1 /proc/uptime) s"
if grep -qw kl.systemd /proc/cmdline; then
  # The guest script runs as a unit of a booted systemd; the VM powers off when it ends.
  : > /host/etc/fstab
  cat > /host/etc/systemd/system/kl-guest.service <<'UNIT'
[Unit]
Description=kinolink test in the VM
Wants=basic.target
After=basic.target
SuccessAction=poweroff-force
FailureAction=poweroff-force
[Service]
Type=oneshot
TimeoutStartSec=infinity
ExecStart=/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 /bin/bash /run/out/guest-run.sh
StandardOutput=journal+console
StandardError=journal+console
UNIT
  exec switch_root /host /lib/systemd/systemd --unit=kl-guest.service
fi
chroot /host /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 /bin/bash /run/out/guest-run.sh
echo "VM: guest script ended, status $?"
sync
poweroff -f
EOF
  chmod +x "$ir/init"
  (cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1 > "$out/initrd.gz")
  # A guest that only says it booted: whether KVM can run this kernel.
  rm -rf "$out/probe" && mkdir -p "$out/probe/bin"
  cp /bin/busybox "$out/probe/bin/busybox"
  printf '#!/bin/busybox sh\n/bin/busybox echo VM-PROBE-BOOTED\n/bin/busybox poweroff -f\n' > "$out/probe/init"
  chmod +x "$out/probe/init"
  (cd "$out/probe" && find . | cpio -o -H newc --quiet | gzip -1 > "$out/probe.gz")
  # The guest would scan every plugin under TCG otherwise; the files are the
  # same through 9p, so the host's registry holds for the guest.
  GST_REGISTRY="$out/gst-registry.bin" gst-inspect-1.0 > /dev/null 2>&1 || true
}

# KVM where it runs this kernel: a /dev/kvm may belong to a nested or
# paravirtual KVM on which the guest never boots. Sets VM_ACCEL once.
vm_pick_accel() {
  local out=$1
  [ -n "${VM_ACCEL:-}" ] && return 0
  VM_ACCEL=tcg
  [ -w /dev/kvm ] || return 0
  timeout -k 2 20 qemu-system-x86_64 -machine q35,accel=kvm -cpu max -m 256 -nographic -no-reboot -nodefaults \
    -serial stdio -monitor none -kernel "/boot/vmlinuz-$VM_KVER" -initrd "$out/probe.gz" \
    -append "console=ttyS0 panic=-1 quiet" > "$out/probe.log" 2>&1 < /dev/null || true
  if grep -q 'VM-PROBE-BOOTED' "$out/probe.log"; then
    VM_ACCEL=kvm
  else
    echo "vm: /dev/kvm does not boot the test kernel; emulating (TCG)" >&2
  fi
}

vm_run() {
  local out script=$2 limit=$3 qpid rc=0 shown=0 n line alive stretched="" started slower
  out=$(cd "$1" && pwd) || return 1
  cp "$script" "$out/guest-run.sh"
  vm_pick_accel "$out"
  : > "$out/console.log"
  rm -f "$out/slower"
  started=$(date +%s)
  # Not niced: other work on the machine would slow the emulation down by
  # many times, and the VM's clock goes on meanwhile. The hard limit is
  # three times the given one: before it, the limit stretched by the guest's
  # own measure of its speed (out/slower) ends a hung VM.
  # Half this machine's cores, at least two and at most four: under
  # emulation a browser, the camera simulator and the launcher's start fill
  # two of them, and an overloaded guest tests nothing but its own overload.
  local cpus=$(($(nproc) / 2))
  [ "$cpus" -lt 2 ] && cpus=2
  [ "$cpus" -gt 4 ] && cpus=4
  timeout --foreground -k 5 "$((limit * 3))" qemu-system-x86_64 \
    -machine "q35,accel=$VM_ACCEL" -cpu max -smp "$cpus" -m 2048 \
    -nographic -no-reboot -nodefaults -serial stdio -monitor none \
    -kernel "/boot/vmlinuz-$VM_KVER" -initrd "$out/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=4 mitigations=off ${VM_APPEND:-}" \
    -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$out,mount_tag=out,security_model=none" \
    > "$out/console.log" 2>&1 < /dev/null &
  qpid=$!
  while :; do
    alive=0
    kill -0 "$qpid" 2>/dev/null && alive=1
    n=$(wc -l < "$out/console.log")
    if [ "$n" -gt "$shown" ]; then
      sed -n "$((shown + 1)),${n}p" "$out/console.log" | tr -d '\r' | sed -n "s/.*@@ STAGE //p" \
        | while IFS= read -r line; do echo "${VM_STAGE_PREFIX-  }$line"; done
      shown=$n
    fi
    [ "$alive" = 1 ] || break
    if [ -z "$stretched" ] && [ -s "$out/slower" ]; then
      slower=$(cat "$out/slower")
      stretched=$(awk -v l="$limit" -v s="$slower" 'BEGIN { f = s > 1 ? s : 1; f = f > 3 ? 3 : f; printf "%d", l * f }')
      [ "$stretched" -gt "$limit" ] && echo "vm: the guest runs ${slower}x slower than the reference machine: its limit is $stretched s" >&2
    fi
    if [ "$(($(date +%s) - started))" -ge "${stretched:-$limit}" ]; then
      kill "$qpid" 2>/dev/null
      rc=124
      break
    fi
    sleep 0.5
  done
  if [ "$rc" -eq 124 ]; then
    wait "$qpid" 2>/dev/null
  else
    wait "$qpid" || rc=$?
  fi
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "VM did not finish within ${stretched:-$limit} s (console: $out/console.log)" >&2
    return 1
  fi
  if [ "$rc" -ne 0 ]; then
    echo "qemu failed, status $rc: $(tail -3 "$out/console.log")" >&2
    return 1
  fi
  return 0
}

vm_guest() {
  local out=$1 limit=$2
  shift 2
  {
    printf 'export'
    printf ' %q' "$@" KL_OUT=/run/out
    printf '\nexec /bin/bash %q\n' "$ROOT/tests/e2e/guest.sh"
  } > "$out/run.sh"
  vm_run "$out" "$out/run.sh" "$limit"
}

e2e_build() {
  configure_tree "$1"
  cmake --build "$1" ${KL_BUILD_JOBS:+-j "$KL_BUILD_JOBS"} --target kinolink kinolink-stream kinolink-camsim \
    kinolink-e2e-reader placeholder_raw
}
