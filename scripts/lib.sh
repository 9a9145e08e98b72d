# Shared by the project's commands: package installation and the CMake build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Packages every build needs.
BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev)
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
BUILD_PACKAGES+=(libimgui-dev libglfw3-dev libgl-dev fonts-dejavu-core libx11-dev xvfb xdotool libgl1-mesa-dri iproute2)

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
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
