# The test VM, sourced by the end-to-end commands: a Debian 6.1 kernel under
# qemu (KVM when the machine offers it, else TCG) that sees this machine's /
# read-only over virtio-9p, with a tmpfs overlay on top so the guest can write
# (its own /etc/kinolink.ini, the GStreamer registry cache). No network device:
# the camera simulator runs in the guest on 127.0.0.1. A second, writable 9p
# share is the guest's /run/out, through which results come back.
# With VM_ROOT set to another Debian system's root (vm_debian_root), the VM
# boots that system's kernel and sees that root instead of this machine's /,
# and this tree, read-only, at its own path.
#
# vm_find_kernel            sets VM_KVER (a 6.1 kernel of this machine, or any kernel of
#                           VM_ROOT, with v4l2loopback built), or fails with why
# vm_suite_module SUITE     sets VM_MODULE_KO, v4l2loopback of another suite built for VM_KVER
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
# The main job's VM (scripts/run) needs no browser.
DEMO_VM_PACKAGES=(qemu-system-x86 linux-image-amd64 linux-headers-amd64 v4l2loopback-dkms busybox-static kmod cpio procps
  python3 v4l-utils xz-utils zstd)
VM_PACKAGES=("${DEMO_VM_PACKAGES[@]}" chromium firefox-esr)

# The Debian 13 test VM's root: debootstrapped by debian_root, with its own
# kernel and headers, its v4l2loopback built by dkms for that kernel, its
# Chromium, and what the package and the test's programs need at run time.
# The package's own dependencies beyond its libraries are listed too, so
# that the root is the same whether a package is installed or the build's
# programs run.
VM_ROOT_PACKAGES=(linux-image-amd64 linux-headers-amd64 v4l2loopback-dkms chromium v4l-utils python3 procps kmod
  systemd iproute2 gstreamer1.0-tools gstreamer1.0-plugins-bad fonts-dejavu-core pkexec adduser)

# runtime_packages BUILD_ROOT FILE...: the packages of BUILD_ROOT (a Debian
# root the FILEs were built in) that hold the shared libraries they load.
runtime_packages() {
  local root=$1
  shift
  in_debian_root "$root" /bin/bash -c 'for f in "$@"; do ldd "$f" | awk "\$3 ~ /^\// { print \$3 }"; done | sort -u |
    while read -r lib; do
      real=$(realpath "$lib")
      dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null || echo "runtime_packages: no package holds $lib" >&2
    done | cut -d: -f1 | sort -u' _ "$@"
}

# deb_depends DEB: the packages a .deb depends on (the first of alternatives, no versions).
deb_depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/ //g' | grep -v '^$'; }

# vm_debian_root RELEASE BUILD_ROOT DEB|- FILE...: makes (or finds cached) the
# VM root of RELEASE with VM_ROOT_PACKAGES, the camera simulator's GStreamer
# plugins, the packages DEB depends on and those whose libraries the FILEs
# (built in BUILD_ROOT) load; builds v4l2loopback with dkms for each of its
# kernels that lacks it. Sets VM_ROOT.
vm_debian_root() {
  local release=$1 build_root=$2 deb=$3 k pkgs
  shift 3
  mapfile -t pkgs < <(runtime_packages "$build_root" "$@")
  [ "$deb" = - ] || mapfile -t -O "${#pkgs[@]}" pkgs < <(deb_depends "$deb")
  pkgs+=("${VM_ROOT_PACKAGES[@]}")
  for k in "${CAMSIM_PACKAGES[@]}"; do
    case "$k" in *-dev) ;; *) pkgs+=("$k") ;; esac
  done
  INITRD=No debian_root "$release" vm "${pkgs[@]}" || return 1
  VM_ROOT=$DEBIAN_ROOT
  for k in $(ls "$VM_ROOT/lib/modules"); do
    [ -d "$VM_ROOT/lib/modules/$k/build" ] || continue
    [ -n "$(find "$VM_ROOT/lib/modules/$k" -name 'v4l2loopback.ko*' -print -quit)" ] && continue
    echo "vm: building v4l2loopback with dkms for $k in $VM_ROOT" >&2
    in_debian_root "$VM_ROOT" dkms autoinstall -k "$k" >&2 || { echo "vm: dkms autoinstall -k $k failed" >&2; return 1; }
  done
}

# The root the guest sees: this machine's unless vm_debian_root set another.
VM_ROOT=${VM_ROOT:-/}
# vm_path PATH: PATH inside VM_ROOT, as this machine sees it.
vm_path() { if [ "$VM_ROOT" = / ]; then echo "$1"; else echo "$VM_ROOT$1"; fi; }

# vm_suite_module SUITE: v4l2loopback as SUITE's v4l2loopback-dkms has it
# (bookworm-backports), built for the VM's kernel VM_KVER with this
# machine's headers of it, without installing the package: apt downloads it
# with a private source list into KL_MODULES (default
# /var/cache/kinolink/modules), where the module is built once per package
# version and kernel. Sets VM_MODULE_KO and VM_MODULE_VERSION (the module's).
vm_suite_module() {
  local suite=$1 dir opts version deb src
  dir=${KL_MODULES:-/var/cache/kinolink/modules}/$suite
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(debian_mirror) $suite main" > "$dir/sources.list"
  opts=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent -o "Dir::State::Lists=$dir/lists"
    -o "Dir::Cache=$dir/cache" -o Dir::State::Status=/dev/null -o APT::Sandbox::User=root)
  apt-get -q "${opts[@]}" update > "$dir/apt.log" 2>&1 || { tail -3 "$dir/apt.log" >&2; echo "vm: apt-get update of $suite failed" >&2; return 1; }
  version=$(apt-cache "${opts[@]}" show v4l2loopback-dkms 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
  [ -n "$version" ] || { echo "vm: $suite has no v4l2loopback-dkms" >&2; return 1; }
  VM_MODULE_KO=$dir/$version/$VM_KVER/v4l2loopback.ko
  if [ ! -f "$VM_MODULE_KO" ]; then
    echo "vm: building v4l2loopback-dkms $version of $suite for $VM_KVER in $dir/$version" >&2
    mkdir -p "$dir/$version"
    if [ ! -d "$dir/$version/pkg" ]; then
      (cd "$dir/$version" && apt-get -q "${opts[@]}" download "v4l2loopback-dkms=$version") >> "$dir/apt.log" 2>&1 \
        || { tail -3 "$dir/apt.log" >&2; echo "vm: cannot download v4l2loopback-dkms $version" >&2; return 1; }
      deb=$(ls "$dir/$version"/v4l2loopback-dkms_*.deb)
      dpkg-deb -x "$deb" "$dir/$version/pkg.new" && mv "$dir/$version/pkg.new" "$dir/$version/pkg"
    fi
    src=$(ls -d "$dir/$version"/pkg/usr/src/v4l2loopback-*)
    rm -rf "${dir:?}/$version/$VM_KVER" && mkdir -p "$dir/$version/$VM_KVER"
    cp -r "$src" "$dir/$version/$VM_KVER/src"
    # What its dkms.conf runs.
    make -C "$dir/$version/$VM_KVER/src" KERNEL_DIR="/lib/modules/$VM_KVER/build" KERNELRELEASE="$VM_KVER" \
      ${KL_BUILD_JOBS:+-j "$KL_BUILD_JOBS"} v4l2loopback > "$dir/$version/$VM_KVER/build.log" 2>&1 \
      || { tail -5 "$dir/$version/$VM_KVER/build.log" >&2; echo "vm: building v4l2loopback $version for $VM_KVER failed" >&2; return 1; }
    cp "$dir/$version/$VM_KVER/src/v4l2loopback.ko" "$VM_MODULE_KO"
  fi
  VM_MODULE_VERSION=$(modinfo -F version "$VM_MODULE_KO")
}

vm_find_kernel() {
  local k kernels pattern=*
  VM_KVER=""
  # The kernel that the system's linux-image-amd64 stands for (6.1 on Debian 12,
  # 6.12 on Debian 13), not a backported one beside it; else the newest.
  kernels=$(dpkg-query --admindir="$(vm_path /var/lib/dpkg)" -W -f='${Depends}' linux-image-amd64 2>/dev/null \
    | grep -o 'linux-image-[^ ,]*' | sed 's/^linux-image-//' | head -n1 || true)
  [ -n "$kernels" ] && pattern=$kernels
  for k in $(ls $(vm_path /boot)/vmlinuz-$pattern 2>/dev/null | sed 's|.*/vmlinuz-||' | sort -V -r); do
    if [ -n "$(find "$(vm_path "/lib/modules/$k")" -name 'v4l2loopback.ko*' -print -quit 2>/dev/null)" ]; then
      VM_KVER=$k
      return 0
    fi
  done
  echo "no $(vm_path /boot)/vmlinuz-$pattern with a v4l2loopback module (packages: ${VM_PACKAGES[*]})" >&2
  return 1
}

vm_prepare() {
  local out ir m ko
  out=$(cd "$1" && pwd) || return 1
  ir=$out/initramfs
  rm -rf "$ir"
  mkdir -p "$ir"/{bin,dev,proc,sys,lower,rw,host,mods}
  cp /bin/busybox "$ir/bin/busybox"
  # modules.dep order; these are modules (=m) in Debian's configuration.
  # Compressed ones (Debian 13's are xz) go in uncompressed, for busybox's insmod.
  for m in virtio_pci 9pnet_virtio 9p overlay; do
    modprobe -d "$VM_ROOT" -S "$VM_KVER" --show-depends "$m" | awk '$1=="insmod"{print $2}'
  done | awk '!seen[$0]++' | while read -r ko; do
    [ "$VM_ROOT" = / ] || ko=$VM_ROOT${ko#"$VM_ROOT"}
    m=$(basename "$ko")
    case "$ko" in
      *.xz) xz -dc "$ko" > "$ir/mods/${m%.xz}"; m=${m%.xz} ;;
      *.zst) zstd -qdc "$ko" > "$ir/mods/${m%.zst}"; m=${m%.zst} ;;
      *) cp "$ko" "$ir/mods/" ;;
    esac
    echo "$m" >> "$ir/mods/order"
  done
  [ -s "$ir/mods/order" ] || { echo "vm: no virtio and 9p modules of $VM_KVER in $VM_ROOT" >&2; return 1; }
  # This tree at its own path in a root that is not this machine's.
  [ "$VM_ROOT" = / ] || echo "$ROOT" > "$ir/tree-path"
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
if [ -f /tree-path ]; then
  mkdir -p "/host$(cat /tree-path)"
  mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose tree "/host$(cat /tree-path)" \
    || { echo "VM: cannot mount the tree"; poweroff -f; }
fi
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
  # same through 9p, so the registry of the root's GStreamer holds for the guest.
  if [ "$VM_ROOT" = / ]; then
    GST_REGISTRY="$out/gst-registry.bin" gst-inspect-1.0 > /dev/null 2>&1 || true
  else
    in_debian_root "$VM_ROOT" /bin/sh -c 'GST_REGISTRY=/tmp/registry.bin gst-inspect-1.0 > /dev/null 2>&1; cat /tmp/registry.bin' \
      > "$out/gst-registry.bin" || true
  fi
}

# KVM where it runs this kernel: a /dev/kvm may belong to a nested or
# paravirtual KVM on which the guest never boots. Sets VM_ACCEL once.
vm_pick_accel() {
  local out=$1
  [ -n "${VM_ACCEL:-}" ] && return 0
  VM_ACCEL=tcg
  [ -w /dev/kvm ] || return 0
  timeout -k 2 20 qemu-system-x86_64 -machine q35,accel=kvm -cpu max -m 256 -nographic -no-reboot -nodefaults \
    -serial stdio -monitor none -kernel "$(vm_path "/boot/vmlinuz-$VM_KVER")" -initrd "$out/probe.gz" \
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
  local tree=""
  [ "$VM_ROOT" = / ] || tree=$ROOT
  local cpus=$(($(nproc) / 2))
  [ "$cpus" -lt 2 ] && cpus=2
  [ "$cpus" -gt 4 ] && cpus=4
  start_qemu() {
    timeout --foreground -k 5 "$((limit * 3))" qemu-system-x86_64 \
      -machine "q35,accel=$VM_ACCEL" -cpu max -smp "$cpus" -m 2048 \
      -nographic -no-reboot -nodefaults -serial stdio -monitor none \
      -kernel "$(vm_path "/boot/vmlinuz-$VM_KVER")" -initrd "$out/initrd.gz" \
      -append "console=ttyS0 panic=-1 quiet loglevel=4 mitigations=off ${VM_APPEND:-}" \
      -virtfs "local,path=$VM_ROOT,mount_tag=root,security_model=none,readonly=on,multidevs=remap" \
      -virtfs "local,path=$out,mount_tag=out,security_model=none" \
      ${tree:+-virtfs "local,path=$ROOT,mount_tag=tree,security_model=none,readonly=on,multidevs=remap"} \
      > "$out/console.log" 2>&1 < /dev/null &
    qpid=$!
    booting=$(date +%s)
  }
  # An emulated kernel on a loaded machine now and then never gets out of
  # its early boot (its CPUs' timers stall, it prints RCU stall reports for
  # ever): one that has not reached its root within the boot limit, many
  # times a normal boot, is booted once more.
  local booting booted=0 boots=1 boot_limit=${VM_BOOT_LIMIT:-300}
  start_qemu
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
    [ "$booted" = 1 ] || ! grep -q 'VM: root ready' "$out/console.log" || booted=1
    if [ "$booted" = 0 ] && [ "$(($(date +%s) - booting))" -ge "$boot_limit" ]; then
      kill "$qpid" 2>/dev/null
      wait "$qpid" 2>/dev/null
      cp "$out/console.log" "$out/console-boot$boots.log"
      if [ "$boots" -ge 2 ]; then
        echo "vm: the guest's kernel did not reach its root within $boot_limit s, twice (consoles: $out/console-boot*.log)" >&2
        return 1
      fi
      echo "vm: the guest's kernel did not reach its root within $boot_limit s ($(grep -c 'rcu_preempt detected stalls' "$out/console.log") RCU stall reports; console: $out/console-boot$boots.log): booting it once more" >&2
      boots=$((boots + 1))
      shown=0
      started=$(date +%s)
      start_qemu
      continue
    fi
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
