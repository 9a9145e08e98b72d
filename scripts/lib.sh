# Shared by the project's commands: package installation and the CMake build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The Debian release this machine runs: bookworm (12) or trixie (13).
KL_RELEASE=$(. /etc/os-release 2>/dev/null; echo "${VERSION_CODENAME:-}")
KL_RELEASE=${KL_RELEASE:-bookworm}

# The package names that differ between the releases, in one table:
# clang's sanitizer runtime (clang 14 on 12, clang 19 on 13).
release_package() { # RELEASE NAME
  case "$1:$2" in
    bookworm:clang-rt) echo libclang-rt-14-dev ;;
    *:clang-rt) echo libclang-rt-dev ;;
    *) echo "$2" ;;
  esac
}

# set_build_packages RELEASE: BUILD_PACKAGES (and CAMSIM_PACKAGES) for that release.
set_build_packages() {
  # Packages every build needs.
  BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev)
  # The ONVIF client, its fake camera and their tests.
  BUILD_PACKAGES+=(libcurl4-openssl-dev libxml2-dev liburiparser-dev libssl-dev libhowardhinnant-date-dev libcpp-httplib-dev)
  # The pipeline launcher, which the streaming tests run, and its stall watchdog.
  BUILD_PACKAGES+=(gstreamer1.0-tools gstreamer1.0-plugins-bad)
  # The stream program (src/app_stream): GStreamer's core, app and video libraries.
  BUILD_PACKAGES+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev)
  # The camera simulator (tools/camsim) and its tests: RTSP server, H.264 encoder and decoder.
  CAMSIM_PACKAGES=(libgstrtspserver-1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-libav)
  BUILD_PACKAGES+=("${CAMSIM_PACKAGES[@]}")
  # The settings window (ImGui on GLFW and OpenGL, DejaVu fonts) and its tests under Xvfb;
  # its camera search's test sets up the loopback of a network namespace with ip.
  BUILD_PACKAGES+=(libimgui-dev libglfw3-dev libgl-dev fonts-dejavu-core libx11-dev)
  # What only the tests run: the sanitizer and fuzzing compiler, the window
  # tests' X server and input, the camera search's network namespace.
  TEST_ONLY_PACKAGES=(clang "$(release_package "$1" clang-rt)" xvfb xdotool libgl1-mesa-dri iproute2)
  # The main job (scripts/run) builds the programs and checks the frames it read.
  DEMO_PACKAGES=("${BUILD_PACKAGES[@]}" python3)
  BUILD_PACKAGES+=("${TEST_ONLY_PACKAGES[@]}")
}
set_build_packages "$KL_RELEASE"

# Installs the Debian packages that are missing; quick when all are there.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Another program's apt (an update timer, a desktop's updater) is waited
  # for; apt-get update would fail at once on its lock.
  wait_for_package_locks $sudo
  $sudo apt-get update -qq || { wait_for_package_locks $sudo && $sudo apt-get update -qq; }
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=3600 "${missing[@]}"
}

# lock_holder FILE: the process that holds the fcntl lock of FILE, if any.
lock_holder() {
  local inode
  inode=$(stat -c %i "$1" 2>/dev/null) || return 0
  awk -v ino="$inode" '$2 != "->" { for (i = 2; i <= NF; i++) if ($i ~ ("^[0-9a-f]+:[0-9a-f]+:" ino "$")) { print $(i - 1); exit } }' /proc/locks
}

# wait_for_package_locks [sudo]: blocks while another program holds apt's or
# dpkg's locks, and says which program it waits for.
wait_for_package_locks() {
  local lock pid
  for lock in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    [ -e "$lock" ] || continue
    pid=$(lock_holder "$lock")
    [ -n "$pid" ] || continue
    echo "waiting for $lock, which process $pid holds: $(ps -o args= -p "$pid" 2>/dev/null | cut -c1-100)" >&2
    # Perl is part of every Debian system; its fcntl waits for the lock as apt takes it.
    "$@" perl -e 'use Fcntl; open(my $f, "+<", $ARGV[0]) or exit 0;
      my $l = pack("ssx4qqix4", F_WRLCK, 0, 0, 0, 0); fcntl($f, F_SETLKW, $l); exit 0' "$lock"
  done
}

# configure_tree <dir> [cmake options...]: the CMake configuration of a build directory.
configure_tree() {
  local dir="$1"
  shift
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DKINOLINK_WERROR="$werror" "$@" >/dev/null
}

# build_tree <dir> [cmake options...]: configures once and builds everything.
build_tree() {
  configure_tree "$@"
  cmake --build "$1" -j "$(nproc)"
}

# fuzz_answers NAME [seconds, default 60; 0 for no limit] [libFuzzer options...]:
# builds src/app_NAME's libFuzzer target NAME_answer_fuzz (CMake option
# KINOLINK_<NAME>_FUZZ; clang, ASan, UBSan) in build-fuzz-NAME/ and runs it on
# its corpus and src/app_NAME/fuzz's, with that directory's NAME.dict;
# findings land in build-fuzz-NAME/crash-*. BUILD_JOBS limits the build.
fuzz_answers() {
  local name="$1" seconds="${2:-60}"
  shift
  shift || true
  ensure_packages "${BUILD_PACKAGES[@]}"
  local dir="$ROOT/build-fuzz-$name" src="$ROOT/src/app_$name/fuzz"
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKINOLINK_"${name^^}"_FUZZ=ON \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$dir" ${BUILD_JOBS:+-j "$BUILD_JOBS"} --target "${name}_answer_fuzz"
  mkdir -p "$dir/corpus"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  exec "$dir/src/app_$name/${name}_answer_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -dict="$src/$name.dict" -print_final_stats=1 -artifact_prefix="$dir/" "$@" "$dir/corpus" "$src/corpus"
}

# The Debian archive of this machine's apt sources (one-line or deb822 form),
# or DEBIAN_MIRROR.
debian_mirror() {
  local sources mirror
  sources=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  mirror=${DEBIAN_MIRROR:-$(sed -nE 's#^URIs: *(https?://[^ ]*/debian)/?$#\1#p; s#^deb +(\[[^]]*\] +)?(https?://[^ ]*/debian)/? .*#\2#p' \
    <<<"$sources" | head -n1)}
  echo "${mirror:-http://deb.debian.org/debian}"
}

# debian_root RELEASE NAME [PACKAGE...]: a Debian system of RELEASE made by
# debootstrap with these packages installed by apt, in KL_ROOTS/RELEASE-NAME
# (default /var/cache/kinolink/roots); sets DEBIAN_ROOT to its path. It is made
# anew only when its release, its package list or this function's recipe
# changes, so a second call costs nothing. No daemon starts inside it.
debian_root() {
  local release=$1 name=$2 key dir mirror log
  shift 2
  dir=${KL_ROOTS:-/var/cache/kinolink/roots}/$release-$name
  key=$( { echo "recipe 2 $release"; printf '%s\n' "$@" | sort -u; } | sha256sum | cut -c1-16)
  DEBIAN_ROOT=$dir
  mkdir -p "$(dirname "$dir")"
  # One maker at a time; a second caller waits and then finds the root made.
  local lock
  exec {lock}>"$dir.lock"
  flock "$lock"
  if [ -f "$dir/.kinolink-root" ] && [ "$(cat "$dir/.kinolink-root")" = "$key" ]; then
    exec {lock}>&-
    return 0
  fi
  ensure_packages debootstrap debian-archive-keyring
  mirror=$(debian_mirror)
  log=$(dirname "$dir")/$release-$name.log
  echo "debian_root: Debian $release ($name) from $mirror into $dir, log $log" >&2
  rm -rf "$dir" "$dir.new"
  mkdir -p "$(dirname "$dir")"
  debootstrap --variant=minbase "$release" "$dir.new" "$mirror" >"$log" 2>&1 \
    || { tail -n 20 "$log" >&2; echo "debian_root: debootstrap $release failed" >&2; return 1; }
  printf '#!/bin/sh\nexit 101\n' >"$dir.new/usr/sbin/policy-rc.d"
  chmod 755 "$dir.new/usr/sbin/policy-rc.d"
  # The release's updates too, as an installed system has them.
  echo "deb $mirror $release-updates main" >>"$dir.new/etc/apt/sources.list"
  if [ $# -gt 0 ]; then
    in_debian_root "$dir.new" apt-get update -q >>"$log" 2>&1 \
      && in_debian_root "$dir.new" apt-get install -y -q --no-install-recommends "$@" >>"$log" 2>&1 </dev/null \
      || { tail -n 30 "$log" >&2; echo "debian_root: apt-get install in the $release root failed" >&2; return 1; }
  fi
  in_debian_root "$dir.new" apt-get clean >>"$log" 2>&1 || true
  echo "$key" >"$dir.new/.kinolink-root"
  mv "$dir.new" "$dir"
  exec {lock}>&-
}

# build_root RELEASE: the build system of RELEASE that every command shares
# (its packages set BUILD_PACKAGES and CAMSIM_PACKAGES to that release's);
# sets DEBIAN_ROOT. One recipe, so no caller remakes it under another.
build_root() {
  set_build_packages "$1"
  debian_root "$1" build "${BUILD_PACKAGES[@]}" dpkg-dev file
}

# in_debian_root DIR COMMAND...: runs COMMAND as root in the Debian system at
# DIR, in a private mount namespace with /proc, /sys, /dev, a fresh /tmp and
# this tree at its own path, in a clean environment (CI passes through, and
# INITRD, which INITRD=No makes a kernel's installation skip its initrd).
in_debian_root() {
  local dir=$1
  shift
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  mkdir -p "$dir$ROOT"
  unshare --mount --propagation private /bin/bash -c '
    set -e
    dir=$1 tree=$2; shift 2
    # A mount point of its own: unshare --mount inside (the service tests) needs one.
    mount --bind "$dir" "$dir"
    mount -t proc proc "$dir/proc"
    mount --rbind /sys "$dir/sys"
    mount --rbind /dev "$dir/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp"
    mount --bind "$tree" "$dir$tree"
    exec chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive ${CI:+CI=$CI} ${INITRD:+INITRD=$INITRD} "$@"' _ "$dir" "$ROOT" "$@"
}

# The Debian releases kinolink is packaged for, codename:number, in one table.
KL_RELEASES=(bookworm:12 trixie:13)
# release_number RELEASE: 12 for bookworm, 13 for trixie; release_codename
# NUMBER: the other way round. Both fail for a release not in the table.
release_number() { release_lookup codename "$1"; }
release_codename() { release_lookup number "$1"; }
release_lookup() { # codename|number VALUE
  local entry name number
  for entry in "${KL_RELEASES[@]}"; do
    name=${entry%%:*} number=${entry#*:}
    [ "$1" = codename ] && [ "$name" = "$2" ] && { echo "$number"; return 0; }
    [ "$1" = number ] && [ "$number" = "$2" ] && { echo "$name"; return 0; }
  done
  return 1
}
# deb_release DEB: the Debian release a kinolink package was built for, from
# the +debNNuM of its version (scripts/package).
deb_release() {
  local version
  version=$(dpkg-deb -f "$1" Version) || return 1
  [[ $version =~ \+deb([0-9]+)u[0-9]+$ ]] && release_codename "${BASH_REMATCH[1]}" && return 0
  echo "deb_release: $1: version '$version' names no Debian release (+debNNuM)" >&2
  return 1
}
