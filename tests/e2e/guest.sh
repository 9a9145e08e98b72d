#!/bin/bash
# Runs as root where v4l2loopback can be loaded: inside the test VM (vm.sh),
# or, for the demo, directly on such a machine (KL_DIRECT=1, in a private
# mount namespace). Drives the real `kinolink camera` against the camera
# simulator on 127.0.0.1 and an application that reads /dev/video10.
#
# KL_MODE  test: the end-to-end test (KL_FIREFOX=0 leaves its Firefox stage
#          out); demo: the README's first command; systemd: the installed
#          package under systemd (KL_DEB); bench: the first open -> first
#          frame timings, the service against the same pipeline started by
#          hand, cold and warm, and the frames' ages
# KL_BUILD the build directory (kinolink, kinolink-camsim, kinolink-e2e-reader)
# KL_OUT   where results go (the VM's writable share)
# KL_SIZE, KL_FPS  the simulated camera's picture
# KL_SERVICE_BIN   the service binary (default KL_BUILD/kinolink)
# KL_SOURCE        the source tree (default: KL_BUILD's), for the package's
#                  user and directory files
# KL_DEB           test mode: the package, installed with dpkg -i first; the
#                  service and its stream program are then the package's
# KL_PARTS         test mode: the stages after the first application's, of
#                  timer notiming browser frozen firefox (default all of them;
#                  KL_FIREFOX=0 leaves firefox out); after-stop, after the
#                  timer's, checks the device once the stream has stopped
# KL_MODULE_KO     a v4l2loopback.ko put in place of the guest's own before
#                  the service loads it; KL_MODULE_VERSION the version it
#                  must report once loaded
#
# Writes KL_OUT/checks ("ok what" / "FAIL what: why" lines), KL_OUT/result
# (PASS or FAIL), logs, and the frames each application run read (hand/,
# service/ ...) for the host to check. Prints "@@ STAGE ..." progress lines.
#
# Checks wait for events, not for times: every limit is a budget for the
# machine the figures were taken on, stretched by how much slower this one
# runs (a fixed piece of work timed at the start), and says so when exceeded.
set -u
MODE=${KL_MODE:-test}
B=$KL_BUILD
SERVICE_BIN=${KL_SERVICE_BIN:-$B/kinolink}
[ -n "${KL_DEB:-}" ] && [ "${KL_MODE:-test}" = test ] && SERVICE_BIN=/usr/bin/kinolink
PARTS=" ${KL_PARTS-timer notiming browser frozen firefox} "
[ "${KL_FIREFOX:-1}" = 1 ] || PARTS=${PARTS/ firefox / }
part() { [[ $PARTS == *" $1 "* ]]; }
SOURCE=${KL_SOURCE:-$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$B/CMakeCache.txt" 2>/dev/null)}
OUT=${KL_OUT:-/run/out}
SIZE=${KL_SIZE:-320x240}
FPS=${KL_FPS:-10}
# Frames the README's first command reads: some 20 s of the placeholder, then the camera.
# The demo reads until the camera's moving picture came and this many frames
# of it, placeholder frames first (2.5 a second, as long as the camera's
# stream takes), at most DEMO_MAX_FRAMES in all.
DEMO_FRAMES=${KL_DEMO_FRAMES:-40}
DEMO_MAX_FRAMES=${KL_DEMO_MAX_FRAMES:-600}
# Frames the benchmark reads for the frame ages (P8).
BENCH_FRAMES=${KL_BENCH_FRAMES:-150}
DEV=/dev/video10
USER_NAME=admin
PASSWORD=kino-e2e
RTSP_PORT=8554
ONVIF_PORT=8080
# A second simulator sends no frame rate, for the test of such a camera.
NOTIMING_RTSP_PORT=8555
NOTIMING_ONVIF_PORT=8081
# A third goes away for a while, for the tests of an outage.
OUTAGE_RTSP_PORT=8556
OUTAGE_ONVIF_PORT=8082
# The service's stream program; in the VM the build tree's copy is put there.
STREAM_PROGRAM=/usr/libexec/kinolink/kinolink-stream
# stream_args MESSAGE [FIRST_FRAME_MS]: what the service runs it with for the
# simulator (the device's size is the simulator's, the default StreamLatency,
# the frame rate the simulator announces over ONVIF, its link to the service
# as descriptor 4); the address goes on its standard input.
stream_args() {
  printf '%s\n' "$STREAM_PROGRAM" --size "$SIZE" --latency 200 --rate "$FPS" --stall 20000 --first-frame "${2:-20000}" \
    --message "$1" --link 4
}
# launcher_args RTSP_PORT: the previous pipeline, which the benchmark's by-hand
# runs compare the service with.
launcher_args() {
  printf '%s\n' -q uridecodebin "uri=rtsp://$USER_NAME:$PASSWORD@127.0.0.1:$1/live" source::latency=200 \
    use-buffering=true ! watchdog timeout=20000 ! queue ! videoconvert ! video/x-raw ! videorate ! \
    identity drop-allocation=true ! "video/x-raw,framerate=$FPS/1;video/x-raw,framerate=[1/1,120/1]" ! v4l2sink "device=$DEV"
}
# (A here-string: the guest has no /dev/fd for a process substitution.)
mapfile -t LAUNCHER_ARGS <<< "$(launcher_args "$RTSP_PORT")"
# The pipeline as it was before the jitter buffer and the frame rate were set,
# for the benchmark's comparison.
LAUNCHER13_ARGS=(-q uridecodebin "uri=rtsp://$USER_NAME:$PASSWORD@127.0.0.1:$RTSP_PORT/live" use-buffering=true
  ! queue ! videoconvert ! video/x-raw ! v4l2sink "device=$DEV")
# With the jitter buffer set but no frame rate step: what the frame rate step costs.
LAUNCHER14_ARGS=(-q uridecodebin "uri=rtsp://$USER_NAME:$PASSWORD@127.0.0.1:$RTSP_PORT/live" source::latency=200
  use-buffering=true ! queue ! videoconvert ! video/x-raw ! v4l2sink "device=$DEV")
WORK=$(mktemp -d /tmp/kl-e2e.XXXXXX)
: > "$OUT/checks"
rm -f "$OUT/result"

up() { cut -d' ' -f1 /proc/uptime; }
upsec() { cut -d. -f1 /proc/uptime; }
stage() { echo "@@ STAGE $*"; echo "$(up) STAGE $*" >> "$OUT/guest.log"; }
note() { echo "$(up) $*" >> "$OUT/guest.log"; }
ok() { echo "ok $*" >> "$OUT/checks"; note "ok $*"; }
bad() { echo "FAIL $*" >> "$OUT/checks"; note "FAIL $*"; FAILED=1; }
FAILED=0
PIDS=()

# Seconds the calibration loop took on the 2-core development machine, in the VM, quiet.
CALIBRATION_REFERENCE=1.2
SLOWER=1
calibrate() {
  local t0 t1 i
  t0=$(up)
  for ((i = 0; i < 40000; i++)); do :; done
  t1=$(up)
  SLOWER=$(awk -v t="$t1" -v s="$t0" -v r="$CALIBRATION_REFERENCE" 'BEGIN { f = (t - s) / r; printf "%.1f", f < 1 ? 1 : f }')
  note "calibration: $(awk -v t="$t1" -v s="$t0" 'BEGIN { printf "%.2f", t - s }') s against $CALIBRATION_REFERENCE s: budgets x $SLOWER"
  stage "calibration: a fixed piece of work takes ${SLOWER}x its time on the reference machine; time budgets stretched to match"
  # For the host, whose limit for the whole VM follows it too.
  echo "$SLOWER" > "$OUT/slower"
}
# budget SECONDS: a limit set on the reference machine, for this one.
budget() { awk -v b="$1" -v f="$SLOWER" 'BEGIN { printf "%d", b * f + 0.5 }'; }
# over SECONDS: how a failure names an exceeded budget.
over() { echo "within $(budget "$1") s (a budget of $1 s, stretched to the VM running ${SLOWER}x slower than the reference machine)"; }
finish() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ "$FAILED" = 0 ] && echo PASS > "$OUT/result" || echo FAIL > "$OUT/result"
  rm -rf "$WORK"
}
trap finish EXIT
# Stops the run: later steps would only report the same failure again.
die() { bad "$*"; exit 1; }

# Waits until the command succeeds, at most $1 seconds (uptime: loops under TCG are slow).
wait_for() {
  local limit=$1 end
  shift
  end=$(( $(upsec) + limit ))
  until "$@"; do
    [ "$(upsec)" -ge "$end" ] && return 1
    sleep 0.2
  done
}

# The service's log lines reduced to "LEVEL module message".
service_messages() { sed "s/\x1b\[[0-9;]*m//g" "$1" | sed -n "s/^[0-9:.]* [0-9a-f]* \([A-Z]*\)  *\([^ ]*\) ▶ /\1 \2 /p"; }
log_has() { service_messages "$1" | grep -qF -- "$2"; }
launcher_pids() { pgrep -x kinolink-stream; }
# sample_guest FILE: every 2 s until killed, the guest's load and where each
# launcher thread waits, for a failed check of the browser; with builtins
# only, as a process per file takes long in a busy emulated guest.
sample_guest() {
  local load pid t comm stat wchan
  while :; do
    read -r load < /proc/loadavg
    echo "$(up) load $load"
    for pid in /proc/[0-9]*; do
      read -r comm 2>/dev/null < "$pid/comm" || continue
      [ "$comm" = kinolink-stream ] || continue
      for t in "$pid"/task/*; do
        read -r comm 2>/dev/null < "$t/comm"
        read -r stat 2>/dev/null < "$t/stat"
        read -r wchan 2>/dev/null < "$t/wchan"
        stat=${stat##*) }
        echo "$(up)   ${pid#/proc/} $comm ${stat%% *} ${wchan:-?}"
      done
    done
    sleep 2
  done > "$1" 2>&1
}
no_launcher() { ! launcher_pids > /dev/null; }

# start_camsim NAME ONVIF_PORT RTSP_PORT [options]: a simulator, logging to OUT/NAME.log.
# RTP goes inside the RTSP connection (the launcher falls back to it after
# the simulator refuses UDP): an emulated machine that falls behind would
# drop UDP packets, and the picture would break up.
start_camsim() {
  local name=$1 onvif=$2 rtsp=$3
  shift 3
  "$B/kinolink-camsim" --size "$SIZE" --fps "$FPS" --user "$USER_NAME" --password "$PASSWORD" \
    --onvif-port "$onvif" --rtsp-port "$rtsp" --transport tcp "$@" > "$OUT/$name.log" 2>&1 &
  PIDS+=($!)
}
camsim_ready() {
  wait_for "$(budget 60)" grep -q 'camsim: onvif http' "$OUT/$1.log" \
    || die "camera simulator did not start $(over 60): $(tail -3 "$OUT/$1.log")"
}

SERVICE_DIR=$WORK/service
# The service with settings that point at the simulator. The settings file is
# private: in the VM the root is a throw-away overlay; directly on a machine
# /etc gets a private overlay in a mount namespace of its own.
# start_service LOG [ONVIF_PORT]
start_service() {
  local log=$1 onvif=${2:-$ONVIF_PORT}
  mkdir -p "$SERVICE_DIR"
  cat > "$WORK/kinolink.ini" <<EOF
[kinolink]
CameraIP = 127.0.0.1:$onvif
CameraUsername = $USER_NAME
CameraPassword = $PASSWORD
DstDevice = $DEV
VideoSize = $SIZE
EOF
  # An empty home and working directory: no second settings file is found.
  if [ "${KL_DIRECT:-0}" = 1 ]; then
    mkdir -p "$WORK/etc-upper" "$WORK/etc-work"
    # The stream program from the build tree in its fixed place, in that namespace alone.
    mkdir -p "$WORK/libexec-upper/kinolink" "$WORK/libexec-work"
    cp "$B/kinolink-stream" "$WORK/libexec-upper/kinolink/kinolink-stream"
    (cd "$SERVICE_DIR" && HOME=$SERVICE_DIR exec unshare --mount --propagation private /bin/sh -c '
      mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/etc-upper",workdir="$1/etc-work" /etc &&
      mount -t overlay overlay -o lowerdir=/usr/libexec,upperdir="$1/libexec-upper",workdir="$1/libexec-work" /usr/libexec &&
      cp "$1/kinolink.ini" /etc/kinolink.ini && exec "$2" camera' sh "$WORK" "$SERVICE_BIN") 2> "$log" &
  else
    cp "$WORK/kinolink.ini" /etc/kinolink.ini
    (cd "$SERVICE_DIR" && HOME=$SERVICE_DIR exec "$SERVICE_BIN" camera) 2> "$log" &
  fi
  SERVICE=$!
  PIDS+=("$SERVICE")
}

# SIGTERM must end the service with status 0 and leave no launcher behind.
# stop_service NAME LOG [EXPECTED_ERRORS]: an extended regular expression of
# error lines that the run brings about on purpose.
stop_service() {
  local what=$1 log=$2 expected=${3:-} status
  kill -TERM "$SERVICE"
  if wait_for "$(budget 30)" eval '! kill -0 "$SERVICE" 2>/dev/null'; then
    wait "$SERVICE"
    status=$?
    [ "$status" = 0 ] && ok "$what: SIGTERM ends the service with status 0" \
      || bad "$what: SIGTERM ended the service with status $status"
  else
    bad "$what: the service did not end $(over 30) of SIGTERM"
    kill -KILL "$SERVICE" 2>/dev/null
    wait "$SERVICE" 2>/dev/null
  fi
  no_launcher && ok "$what: no launcher left after the service ended" \
    || bad "$what: launcher still running after the service ended: $(launcher_pids | tr '\n' ' ')"
  log_has "$log" "INFO root app finished" && ok "$what: the service logged its shutdown" \
    || bad "$what: no 'app finished' line"
  if service_messages "$log" | grep -E '^(ERRO|CRIT)' | { [ -n "$expected" ] && grep -vE "$expected" || cat; } > "$WORK/errors" \
     && [ -s "$WORK/errors" ]; then
    bad "$what: error lines: $(head -3 "$WORK/errors" | tr '\n' '|')"
  else
    ok "$what: no error lines"
  fi
}

# The application: opens the device, re-opens until it can capture, reads $2 frames.
# read_frames NAME COUNT LIMIT [FRAME_WAIT AFTER_MOVE]: see tests/e2e/frame_reader.cpp.
read_frames() {
  local name=$1 count=$2 limit=$3
  mkdir -p "$WORK/$name" "$OUT/$name"
  "$B/kinolink-e2e-reader" "$DEV" "$count" "$WORK/$name" "$limit" "${@:4}" > "$OUT/$name/reader.log" 2>&1
  local rc=$?
  # Copied afterwards: writing to the 9p share while streaming is slow.
  cp "$WORK/$name"/* "$OUT/$name/" 2>/dev/null
  note "$name: $(tail -1 "$OUT/$name/reader.log")"
  return $rc
}
# camera_picture NAME: the application's run NAME saw its picture move, so it
# got the camera's: the placeholder before it is one still frame.
camera_picture() { grep -q "picture moves" "$OUT/$1/reader.log"; }

# The launcher runs as the user kinolink, which the package creates; LANG=C
# is its only variable, so GStreamer keeps its registry below that user's home.
LAUNCHER_USER=kinolink
LAUNCHER_REGISTRY=/var/lib/kinolink/.cache/gstreamer-1.0/registry.x86_64.bin

setup() {
  stage "guest running ($(uname -r))"
  if [ "${KL_DIRECT:-0}" != 1 ] && [ -f "$OUT/gst-registry.bin" ]; then
    # Scanning every plugin under TCG takes about half a minute: the host's
    # registry holds for the guest (the pipelines started by hand run as root).
    mkdir -p /root/.cache/gstreamer-1.0
    cp "$OUT/gst-registry.bin" /root/.cache/gstreamer-1.0/registry.x86_64.bin
  fi
  if [ -n "${KL_MODULE_KO:-}" ]; then
    # In place of the guest's own module (the root is a throw-away overlay),
    # where the service's modprobe finds it.
    local kdir=/lib/modules/$(uname -r) own depends
    own=$(modinfo -n v4l2loopback 2>/dev/null)
    depends=$(modinfo -F depends v4l2loopback 2>/dev/null)
    find "$kdir" -name 'v4l2loopback.ko*' -delete
    install -D -m 0644 "$KL_MODULE_KO" "$kdir/updates/dkms/v4l2loopback.ko" || die "cannot put $KL_MODULE_KO in place"
    # In the same place with the same dependencies, the module index holds
    # as it is; depmod reads every module, a minute under emulation.
    if [ "$own" != "$kdir/updates/dkms/v4l2loopback.ko" ] || [ "$depends" != "$(modinfo -F depends "$KL_MODULE_KO")" ]; then
      depmod -a > "$OUT/depmod.log" 2>&1 || die "depmod for $KL_MODULE_KO: $(tail -3 "$OUT/depmod.log")"
    fi
    note "module: $KL_MODULE_KO ($(modinfo -F version v4l2loopback), needs ${depends:-nothing}) in $kdir/updates/dkms"
  fi
  if [ "$MODE" = test ] && [ -n "${KL_DEB:-}" ]; then
    # The package makes the launcher's user and home, and puts the stream program in place.
    dpkg -i "$KL_DEB" > "$OUT/dpkg.log" 2>&1 && ok "dpkg -i $(basename "$KL_DEB")" || die "dpkg -i: $(tail -3 "$OUT/dpkg.log")"
  elif [ "${KL_DIRECT:-0}" != 1 ] && [ "$MODE" != systemd ]; then
    # The launcher's user and home as the package makes them (under systemd the package itself does).
    systemd-sysusers "$SOURCE/packaging/kinolink.sysusers" > "$OUT/sysusers.log" 2>&1 \
      && systemd-tmpfiles --create "$SOURCE/packaging/kinolink.tmpfiles" >> "$OUT/sysusers.log" 2>&1 \
      || die "the launcher's user: $(tail -3 "$OUT/sysusers.log")"
    # The stream program in its fixed place (the root is a throw-away overlay).
    install -D -m 0755 "$B/kinolink-stream" "$STREAM_PROGRAM" || die "cannot put the stream program in place"
  fi
  if [ "${KL_DIRECT:-0}" != 1 ] && [ "$MODE" != systemd ] && [ -f "$OUT/gst-registry.bin" ]; then
    install -d -o "$LAUNCHER_USER" -g "$LAUNCHER_USER" "${LAUNCHER_REGISTRY%/*/*}" "${LAUNCHER_REGISTRY%/*}"
    install -o "$LAUNCHER_USER" -g "$LAUNCHER_USER" -m 0644 "$OUT/gst-registry.bin" "$LAUNCHER_REGISTRY"
  fi
  # Loads the decoder's libraries once, so the first timed start is not also the first load.
  gst-inspect-1.0 uridecodebin rtspsrc avdec_h264 v4l2sink > /dev/null 2>&1 &
  WARMUP=$!
  PIDS+=("$WARMUP")
}

device_inode() { stat -c %i "$DEV" 2>/dev/null; }

# The loaded module's version, from the module itself: 0.13 and later tell it
# in sysfs, 0.12 does not. Its behaviour differs: from 0.14 on, one
# application at a time may stream from the device (a second one gets EBUSY);
# 0.13 refuses the second one's STREAMON and breaks the first one's reading.
module_version() { cat /sys/module/v4l2loopback/version 2>/dev/null || echo "0.12 or older (no version in sysfs)"; }
# check_module_version: tells, once, which module the service loaded, and
# checks it is KL_MODULE_VERSION where that is given.
check_module_version() {
  [ -s "$OUT/module-version" ] && return 0
  local version
  version=$(module_version)
  echo "$version" > "$OUT/module-version"
  note "v4l2loopback $version, srcversion $(cat /sys/module/v4l2loopback/srcversion 2>/dev/null)"
  stage "v4l2loopback $version"
  if [ -n "${KL_MODULE_VERSION:-}" ]; then
    [ "$version" = "$KL_MODULE_VERSION" ] && ok "the service loaded v4l2loopback $version, the module put in place" \
      || bad "the service loaded v4l2loopback '$version', not the $KL_MODULE_VERSION put in place"
  fi
}

# service_run_until_streaming LOG DEVICE_INODE_BEFORE [ONVIF_PORT]
service_run_until_streaming() {
  local log=$1 before=$2
  start_service "$log" "${3:-$ONVIF_PORT}"
  # The module preparation may take up to about 140 s by design.
  wait_for "$(budget "${KL_START_LIMIT:-150}")" eval 'log_has "$log" "file watcher started" || ! kill -0 "$SERVICE" 2>/dev/null'
  if ! log_has "$log" "file watcher started"; then
    if ! kill -0 "$SERVICE" 2>/dev/null; then
      wait "$SERVICE"
      # Its reason: the coordinator's failure line, or its own error lines.
      die "the service ended with status $? before it watched $DEV: $( { grep -a ' error: ' "$log"; service_messages "$log" | grep -E '^(ERRO|CRIT)'; } | tail -3 | tr '\n' '|')"
    fi
    die "service did not start $(over "${KL_START_LIMIT:-150}"): $(service_messages "$log" | tail -3 | tr '\n' '|')"
  fi
  local after
  after=$(device_inode)
  if [ -n "$after" ] && [ "$after" != "$before" ] && grep -q '^v4l2loopback ' /proc/modules; then
    ok "service reloaded v4l2loopback ($DEV recreated)"
  else
    bad "service did not reload v4l2loopback (device inode $before -> ${after:-none})"
  fi
  check_module_version
  stage "module loaded"
  wait_for "$(budget 60)" log_has "$log" "DEBU onvif onvifCheck ok" \
    || die "service did not find the camera over ONVIF $(over 60): $(service_messages "$log" | grep -i onvif | tail -3)"
  stage "camera found"
}

# The stream program the service runs: its arguments (no address), LANG=C
# alone, and the device as its descriptor 3, the service's own.
# check_launcher_command [MESSAGE]
check_launcher_command() {
  local pid args env expected window
  pid=$(launcher_pids | head -1)
  [ -n "$pid" ] || { bad "no launcher running while the application reads"; return; }
  args=$(tr '\0' '\n' < "/proc/$pid/cmdline")
  env=$(tr '\0' '\n' < "/proc/$pid/environ")
  # A launcher after one that got no first frame in time (a loaded guest) waits longer for it.
  window=$(awk 'before == "--first-frame" { print; exit } { before = $0 }' <<< "$args")
  case "$window" in 40000 | 80000 | 120000) ;; *) window=20000 ;; esac
  expected=$(stream_args "${1:-connecting}" "$window")
  [ "$args" = "$expected" ] && ok "launcher runs as $(echo "$args" | tr '\n' ' ')" \
    || bad "launcher arguments: $(echo "$args" | tr '\n' ' ')"
  [ "$env" = "LANG=C" ] && ok "launcher environment is LANG=C alone" || bad "launcher environment: $(echo "$env" | tr '\n' ' ')"
  [ "$(readlink "/proc/$pid/fd/3")" = "$DEV" ] && ok "launcher writes $DEV through its inherited descriptor 3" \
    || bad "launcher's descriptor 3: $(readlink "/proc/$pid/fd/3")"
  check_launcher_user "$pid"
  check_no_password
}

# check_launcher_user PID: the launcher runs as its user, without capabilities and without the group video.
check_launcher_user() {
  local pid=$1 user groups caps video
  user=$(ps -o user= -p "$pid")
  groups=$(awk '$1 == "Groups:" { $1 = ""; print }' "/proc/$pid/status")
  video=$(getent group video | cut -d: -f3)
  caps=$(grep -E '^Cap(Prm|Eff|Amb):' "/proc/$pid/status" | awk '{ print $2 }' | sort -u)
  if [ "$user" = "$LAUNCHER_USER" ] && [ "$caps" = 0000000000000000 ] && grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$pid/status" \
     && ! grep -qw "$video" <<< "$groups"; then
    ok "launcher runs as $LAUNCHER_USER (groups$groups) without capabilities and without the group video"
  else
    bad "launcher runs as '$user', groups '$groups' (video is $video), capability sets $(echo "$caps" | tr '\n' ' ')"
  fi
}

# check_no_password: no process of the guest but the camera simulators has the
# camera's password in its command line or environment. One grep over all of
# them: a process for each file takes minutes in a VM busy with a browser.
check_no_password() {
  local f pid found=""
  for f in $(grep -laF -- "$PASSWORD" /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%%/*}
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kinolink-camsim ] || found+=" $pid($(cat "/proc/$pid/comm" 2>/dev/null))"
  done
  [ -z "$found" ] && ok "no process has the camera's password in its command line or environment" \
    || bad "the password is in the command line or environment of:$found"
}

# check_first_look: before any application opened the device, it announces
# video capture alone, with one format at one discrete size, as browsers
# want. (v4l2-ctl is such an application: its open starts the launcher.)
# check_first_look [WHEN FILE]: the same later on (WHEN says when, FILE
# where the answers go, default "at the first look" and first-look.txt).
check_first_look() {
  local when=${1:-at the first look} file=$OUT/${2:-first-look.txt} info formats
  info=$(v4l2-ctl -d "$DEV" --info 2>&1)
  formats=$(v4l2-ctl -d "$DEV" --list-formats-ext 2>&1)
  echo "$info" > "$file"
  echo "$formats" >> "$file"
  local device_caps
  device_caps=$(sed -n '/Device Caps/,$p' <<< "$info")
  if grep -q "Video Capture" <<< "$device_caps" && ! grep -q "Video Output" <<< "$device_caps"; then
    ok "$when $DEV announces video capture and no output"
  else
    bad "$when $DEV announces: $(echo "$device_caps" | tr '\n' ' ')"
  fi
  if [ "$(grep -c "^[[:space:]]*\[[0-9]*\]:" <<< "$formats")" = 1 ] && grep -q "'YU12'" <<< "$formats" \
     && [ "$(grep -c "Size: Discrete" <<< "$formats")" = 1 ] && grep -q "Size: Discrete $SIZE" <<< "$formats"; then
    ok "${1:+$when: }one format, YU12, at one discrete size, $SIZE"
  else
    bad "formats $when: $(echo "$formats" | tr '\n' ' ')"
  fi
}

# The same pipeline by hand, started right before the application opens.
# by_hand NAME FRAMES [LAUNCHER ARGUMENTS] (default: the service's)
by_hand() {
  local name=$1 frames=$2 pid
  shift 2
  [ $# -gt 0 ] || set -- "${LAUNCHER_ARGS[@]}"
  # v4l2sink takes only a device that no writer has made ready for capture:
  # a fresh module, not the one the service wrote.
  rmmod v4l2loopback 2>/dev/null
  load_module
  stage "by hand ($name): launcher started, application opens $DEV"
  env -i LANG=C /usr/bin/gst-launch-1.0 "$@" > "$OUT/$name-launcher.log" 2>&1 &
  pid=$!
  read_frames "$name" "$frames" "$(budget 120)" && ok "by hand ($name): the application read $frames frames" \
    || bad "by hand ($name): the application did not read $frames frames $(over 120): $(tail -1 "$OUT/$name/reader.log")"
  kill "$pid"
  wait "$pid" 2>/dev/null
}

# The service as an application sees it: what it checks is behaviour; the
# timings are the benchmark's (KL_MODE=bench).
run_test() {
  calibrate
  setup
  start_camsim camsim "$ONVIF_PORT" "$RTSP_PORT"
  part notiming && start_camsim camsim-notiming "$NOTIMING_ONVIF_PORT" "$NOTIMING_RTSP_PORT" --no-timing
  camsim_ready camsim
  part notiming && camsim_ready camsim-notiming
  stage "camera simulators up"
  # Loaded first, as the system would have it at boot: the service reloads it.
  load_module

  # 1. The service reloads the module, finds the camera, and starts the
  # launcher when the application opens the device.
  service_run_until_streaming "$OUT/service.log" "$(device_inode)"
  no_launcher && ok "no launcher before any application opens $DEV" || bad "launcher running before any open"
  check_first_look
  stage "application opens $DEV"
  # Frames from the open on: the placeholder's until the camera's picture comes, then the camera's.
  if read_frames service 60 "$(budget 120)"; then
    ok "service: the application read 60 frames"
    stage "streaming: the application read 60 frames"
  else
    bad "service: the application did not read 60 frames $(over 120): $(tail -1 "$OUT/service/reader.log")"
  fi
  grep -qx "attempts=1" "$OUT/service/frames.txt" && ok "service: the application opened the device once, never retrying" \
    || bad "service: the application needed $(sed -n 's/^attempts=//p' "$OUT/service/frames.txt") opens"
  local closed
  closed=$(up)
  check_launcher_command

  # 2. After the application closed, the launcher stops at the next timer
  # check: once a minute from the stream's start, so within 60 s of the
  # close, plus the check's own time.
  part timer && timer_test "$closed"
  stop_service service "$OUT/service.log"

  # 3. A camera that sends no frame rate: the launcher gives the stream the
  # rate the camera announces over ONVIF, and the application gets its frames
  # (the host checks them, and the rate the device announces).
  part notiming && notiming_test

  # 4. The camera goes away for 90 s while an application reads, longer than
  # the service's one-minute check, and comes back: the application gets its
  # frames again within 15 s, without opening the device anew. Once gone from
  # the network, once hung with its connections open.
  part browser && browser_outage_test
  part frozen && outage_test frozen
  part firefox && firefox_test
}

# timer_test CLOSED: the launcher stops at the timer's check after the
# application closed (at uptime CLOSED); with the part after-stop, the device
# is then a camera as at its first look, and a new application gets the
# placeholder, then the camera's picture.
timer_test() {
  local closed=$1
  stage "waiting for the launcher to stop (the timer's check: within 60 s of the close)"
  if wait_for "$((60 + $(budget 15)))" no_launcher; then
    ok "launcher stopped $(awk -v a="$(up)" -v b="$closed" 'BEGIN { printf "%.1f", a - b }') s after the application closed"
    log_has "$OUT/service.log" "DEBU streaming stopping stream, ref=0" && ok "the timer found no application" \
      || bad "no 'stopping stream, ref=0' line"
    log_has "$OUT/service.log" "WARN p-streamWkr exited err=signal: killed, stderr=" && ok "launcher killed by the supervisor" \
      || bad "no launcher exit line 'signal: killed'"
  else
    bad "launcher still running 60 s + $(budget 15) s after the application closed (the VM ran ${SLOWER}x slower than the reference machine)"
    return
  fi
  part after-stop || return 0
  stage "after the stream stopped, a new application opens $DEV"
  check_first_look "after the stream stopped" after-stop-look.txt
  if read_frames after-stop 60 "$(budget 120)"; then
    ok "after the stream stopped: a new application read 60 frames"
  else
    bad "after the stream stopped: a new application did not read 60 frames $(over 120): $(tail -1 "$OUT/after-stop/reader.log")"
  fi
  grep -qx "attempts=1" "$OUT/after-stop/frames.txt" && ok "after the stream stopped: the application opened the device once" \
    || bad "after the stream stopped: the application needed $(sed -n 's/^attempts=//p' "$OUT/after-stop/frames.txt") opens"
}

notiming_test() {
  stage "camera without timing info"
  local log=$OUT/service-notiming.log
  service_run_until_streaming "$log" "$(device_inode)" "$NOTIMING_ONVIF_PORT"
  if read_frames notiming 50 "$(budget 120)"; then
    ok "camera without timing info: the application read 50 frames"
  else
    bad "camera without timing info: the application did not read 50 frames $(over 120): $(tail -1 "$OUT/notiming/reader.log")"
  fi
  check_launcher_command
  service_messages "$log" | grep -q "p-streamWkr exited" \
    && bad "the launcher ended while the application read: $(service_messages "$log" | grep "p-streamWkr exited" | head -1)" \
    || ok "camera without timing info: the launcher ran without a failure"
  stop_service notiming "$log"
}

# The browsers' page (tests/e2e/browser/camera.html) logs "KL ..." lines on
# the console, each in double quotes in Chromium's log and in Firefox's.
# page_lines LOG: those lines, without the prefix.
page_lines() { grep -ao '"KL [^"]*"' "$1" | tr -d '"' | sed 's/^KL //'; }
# moving_since LOG N: samples after the first N that are live and show a moving picture.
moving_since() {
  page_lines "$1" | grep '^sample ' | tail -n +"$(($2 + 1))" | awk '$2 == "live" && $6 > 1.0' | wc -l
}
samples() { page_lines "$1" | grep -c '^sample '; }
# page_plays NAME LOG: what the page in the browser NAME shows once it has
# its track: at least one camera at its first look, before any permission;
# "rtsp camera" among the cameras it lists right after the track; and the
# camera's moving picture (the picture's motion tells: Firefox's frame
# counter stays 0).
page_plays() {
  local name=$1 log=$2 first
  first=$(page_lines "$log" | sed -n 's/^first-look //p' | head -1)
  [ "${first:-0}" -ge 1 ] && ok "$name: lists $first camera(s) at its first look, before any permission" \
    || bad "$name: no camera at its first look: $(page_lines "$log" | head -3 | tr '\n' '|')"
  if wait_for "$(budget 30)" eval 'page_lines "$log" | grep -qE "^(cameras|error) "'; then
    page_lines "$log" | grep -q '^cameras .*rtsp camera' && ok "$name: the camera is \"rtsp camera\"" \
      || bad "$name: the cameras it lists: $(page_lines "$log" | grep -E '^(cameras|error)' | head -2 | tr '\n' '|')"
  else
    bad "$name: no list of the cameras after the track $(over 30): $(page_lines "$log" | tail -3 | tr '\n' '|')"
  fi
  wait_for "$(budget 120)" eval '[ "$(moving_since "$log" 0)" -ge 3 ]' \
    && ok "$name: the page shows the camera's moving picture" \
    || bad "$name: no moving picture $(over 120): $(page_lines "$log" | tail -3 | tr '\n' '|')"
}

# firefox_test: Firefox ESR, headless, the camera permission granted by its
# preference, on the same page: it must list the camera at its first look
# and play its moving picture. KL_FIREFOX=0 leaves it out.
FIREFOX=/usr/bin/firefox-esr
firefox_test() {
  local log=$OUT/service-firefox.log flog=$OUT/firefox/firefox.log camera firefox profile=$WORK/firefox-profile
  stage "Firefox ESR plays the camera"
  mkdir -p "$OUT/firefox" "$profile" "$WORK/firefox-home"
  # What a user's "Allow" does, a page's console on standard output, and
  # nothing that would reach the network.
  cat > "$profile/user.js" <<'JS'
user_pref("media.navigator.permission.disabled", true);
user_pref("media.autoplay.default", 0);
user_pref("devtools.console.stdout.content", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
JS
  start_camsim camsim-firefox "$OUTAGE_ONVIF_PORT" "$OUTAGE_RTSP_PORT"
  camera=${PIDS[-1]}
  camsim_ready camsim-firefox
  service_run_until_streaming "$log" "$(device_inode)" "$OUTAGE_ONVIF_PORT"
  local started
  started=$(up)
  HOME=$WORK/firefox-home MOZ_HEADLESS=1 "$FIREFOX" --headless --no-remote --profile "$profile" \
    --window-size=320,240 "file://$SOURCE/tests/e2e/browser/camera.html" > "$flog" 2>&1 &
  firefox=$!
  PIDS+=("$firefox")
  if wait_for "$(budget 180)" eval 'page_lines "$flog" | grep -qE "^(track|error) "'; then
    note "firefox: a track $(awk -v a="$(up)" -v b="$started" 'BEGIN { printf "%.0f", a - b }') s after its start"
    page_plays firefox "$flog"
  else
    bad "firefox: no camera track $(over 180): $(tail -3 "$flog" | tr '\n' '|')"
  fi
  page_lines "$flog" > "$OUT/firefox/page.log"
  kill "$firefox"
  wait "$firefox" 2>/dev/null
  # The camera ran throughout: any error line counts.
  stop_service firefox "$log"
  kill "$camera" 2>/dev/null
  wait "$camera" 2>/dev/null
}

# launcher_state FILE: where each running launcher's threads wait, for a failed check.
launcher_state() {
  local pid t
  for pid in $(launcher_pids); do
    {
      echo "== launcher $pid: $(ps -o user=,stat=,etime= -p "$pid")"
      for t in /proc/"$pid"/task/*; do echo "$(cat "$t/comm") $(sed 's/.*) //' "$t/stat" | cut -d' ' -f1) $(cat "$t/wchan")"; done
      # Attaching and reading the symbols of every GStreamer library is slow under TCG.
      if command -v gdb > /dev/null; then
        timeout "$(budget 240)" gdb -p "$pid" -batch -ex 'thread apply all bt' 2>&1 | grep -vE '^\[(New LWP|Thread debugging)'
        [ "${PIPESTATUS[0]}" = 124 ] && echo "gdb: no backtraces $(over 240)"
      fi
    } >> "$1" 2>&1
  done
  note "launcher state: $1"
}

# registry_stamp: the launcher's registry cache's owner, size and modification time.
# GStreamer rewrites the cache when a plugin's dependencies change: the v4l2
# plugin's include /dev/video*, so the first launcher after each reload of the
# module refreshes that plugin's entry; later ones leave the cache as it is.
registry_stamp() { stat -c '%U %s %Y' "$LAUNCHER_REGISTRY" 2>/dev/null; }
# check_registry_kept STAMP WHAT: the cache was read, not scanned and written anew.
check_registry_kept() {
  local now
  now=$(registry_stamp)
  [ -n "$1" ] && [ "$now" = "$1" ] && ok "GStreamer's registry cache in the launcher's home was reused by $2" \
    || bad "the launcher's registry cache changed over $2 (plugins scanned anew): '$1' -> '$now'"
}

# The browser: Debian's Chromium, headless, camera permission granted as a
# user would (the fake permission prompt says yes), logging what its page sees.
BROWSER=/usr/bin/chromium

# browser_tail LOG: the browser's last lines, its page's excepted, for a failure.
browser_tail() { grep -av '"KL ' "$1" | tail -3 | tr '\n' '|'; }

# browser_plays LOG CAMERA_PID: what the page shows, from its first look
# through an outage of the camera and after; the camera that runs at its end
# is BROWSER_CAMERA.
browser_plays() {
  local blog=$1 camera=$2
  page_plays browser "$blog"
  check_launcher_command

  local back samples_gone samples_back
  samples_gone=$(samples "$blog")
  kill "$camera"
  wait "$camera" 2>/dev/null
  sleep 90
  samples_back=$(samples "$blog")
  back=$(date +%s.%N)
  start_camsim camsim-browser-back "$OUTAGE_ONVIF_PORT" "$OUTAGE_RTSP_PORT"
  camera=${PIDS[-1]}
  stage "camera back"
  # The outage as the page saw it: live throughout, frames shown all along,
  # and most of it the still placeholder.
  local outage
  outage=$(page_lines "$blog" | grep '^sample ' | sed -n "$((samples_gone + 1)),${samples_back}p")
  local still shown_first shown_last dead
  still=$(awk '$6 < 0.5' <<< "$outage" | wc -l)
  dead=$(awk '$2 != "live"' <<< "$outage" | wc -l)
  shown_first=$(head -1 <<< "$outage" | awk '{ print $4 }')
  shown_last=$(tail -1 <<< "$outage" | awk '{ print $4 }')
  if [ "$dead" = 0 ] && ! page_lines "$blog" | grep -q '^ended' && [ "$still" -ge 30 ] \
     && [ "${shown_last:-0}" -gt "$(( ${shown_first:-0} + 60 ))" ]; then
    ok "browser: the track stayed live through the outage, $((shown_last - shown_first)) frames shown, $still still samples (the placeholder)"
  else
    bad "browser: over the outage $dead samples not live, $still still, frames shown ${shown_first:-?} -> ${shown_last:-?}"
  fi
  if wait_for "$(budget 60)" eval '[ "$(moving_since "$blog" "$samples_back")" -ge 3 ]'; then
    ok "browser: the camera's moving picture again $(awk -v a="$(date +%s.%N)" -v b="$back" 'BEGIN { printf "%.0f", a - b }') s after it came back"
  else
    bad "browser: no moving picture $(over 60) after the camera came back: $(page_lines "$blog" | tail -3 | tr '\n' '|')"
  fi
  BROWSER_CAMERA=$camera
}

# browser_outage_test: a browser opens a video call page: it must list the
# camera at its first look, play its moving picture, keep a live track
# through a 90 s outage of the camera (the placeholder meanwhile) and show
# the camera again after.
browser_outage_test() {
  local log=$OUT/service-browser.log blog=$OUT/browser/chromium.log camera browser sampler
  stage "a browser plays the camera, which goes away for 90 s"
  mkdir -p "$OUT/browser" "$WORK/browser-profile"
  start_camsim camsim-browser "$OUTAGE_ONVIF_PORT" "$OUTAGE_RTSP_PORT"
  camera=${PIDS[-1]}
  camsim_ready camsim-browser
  service_run_until_streaming "$log" "$(device_inode)" "$OUTAGE_ONVIF_PORT"
  local started
  started=$(up)
  # One process: on a loaded emulated machine Chromium's child processes
  # give up on their connection to the browser after 15 s and end, and the
  # browser restarts them again and again.
  "$BROWSER" --headless=new --no-sandbox --single-process --use-fake-ui-for-media-stream --user-data-dir="$WORK/browser-profile" \
    --disable-gpu --autoplay-policy=no-user-gesture-required --enable-logging=stderr --v=0 --disable-quic \
    --no-first-run --disable-background-networking --disable-component-update --disable-sync \
    --disable-extensions --disable-default-apps --mute-audio --window-size=320,240 \
    --disable-features=Translate,MediaRouter,OptimizationHints,OnDeviceModelService \
    "file://$SOURCE/tests/e2e/browser/camera.html" > "$OUT/browser/stdout.log" 2> "$blog" &
  browser=$!
  PIDS+=("$browser")
  sample_guest "$OUT/browser/sampler.log" &
  sampler=$!
  PIDS+=("$sampler")
  # About 40 s from start to a loaded page on the reference machine's VM:
  # first the browser's own start, until its page runs (its first line),
  # then the page's request for the camera.
  if ! wait_for "$(budget 240)" eval 'page_lines "$blog" | grep -q . || ! kill -0 "$browser" 2>/dev/null'; then
    bad "browser: the browser never ran its page $(over 240), so nothing of the camera was tested: $(browser_tail "$blog")"
  elif ! page_lines "$blog" | grep -q .; then
    wait "$browser"
    bad "browser: the browser ended with status $? before it ran its page, so nothing of the camera was tested: $(browser_tail "$blog")"
  elif note "browser: its page ran $(awk -v a="$(up)" -v b="$started" 'BEGIN { printf "%.0f", a - b }') s after its start" \
       && wait_for "$(budget 120)" eval 'page_lines "$blog" | grep -qE "^(track|error) "'; then
    note "browser: a track $(awk -v a="$(up)" -v b="$started" 'BEGIN { printf "%.0f", a - b }') s after its start"
    browser_plays "$blog" "$camera"
    camera=$BROWSER_CAMERA
  else
    bad "browser: its page ran, but got no camera track $(over 120): $(page_lines "$blog" | tail -3 | tr '\n' '|') $(browser_tail "$blog")"
  fi
  page_lines "$blog" > "$OUT/browser/page.log"
  # From its first open on (the first check, 10 s after the start, may find nobody yet).
  service_messages "$log" | sed -n '/request acquire/,$p' | grep -q "stopping stream" \
    && bad "browser: the service stopped the stream while the browser held the device" \
    || ok "browser: the stream was not stopped while the browser held the device"
  kill "$browser" "$sampler"
  wait "$browser" "$sampler" 2>/dev/null
  stop_service browser "$log" '^ERRO onvif onvifCheck err='
  kill "$camera" 2>/dev/null
  wait "$camera" 2>/dev/null
}

# outage_test NAME: the camera goes away for 90 s while an application reads.
# gone: the simulator is killed and started anew (connections refused
# meanwhile); frozen: it is stopped and continued (connections stay, nothing
# answers, nothing is sent: only the pipeline's stall timeout ends it).
outage_test() {
  local name=$1 log=$OUT/service-$1.log reader camera back rc
  stage "camera $name for 90 s while an application reads"
  start_camsim "camsim-$name" "$OUTAGE_ONVIF_PORT" "$OUTAGE_RTSP_PORT"
  camera=${PIDS[-1]}
  camsim_ready "camsim-$name"
  service_run_until_streaming "$log" "$(device_inode)" "$OUTAGE_ONVIF_PORT"
  mkdir -p "$WORK/$name" "$OUT/$name"
  # Waits up to 300 s for a frame before it would open the device again; the
  # placeholder's frames during the outage count among the 700.
  "$B/kinolink-e2e-reader" "$DEV" 700 "$WORK/$name" "$(budget 400)" 300 > "$OUT/$name/reader.log" 2>&1 &
  reader=$!
  PIDS+=("$reader")
  # The camera's picture, not the placeholder before it.
  wait_for "$(budget 60)" camera_picture "$name" \
    || bad "$name: the application got no camera frame before the outage $(over 60)"
  sleep 3
  local registry
  registry=$(registry_stamp)
  if [ "$name" = frozen ]; then
    kill -STOP "$camera"
    sleep 90
    back=$(date +%s.%N)
    kill -CONT "$camera"
  else
    kill "$camera"
    wait "$camera" 2>/dev/null
    sleep 90
    back=$(date +%s.%N)
    start_camsim "camsim-$name-back" "$OUTAGE_ONVIF_PORT" "$OUTAGE_RTSP_PORT"
    camera=${PIDS[-1]}
  fi
  stage "camera back"
  wait "$reader"
  rc=$?
  cp "$WORK/$name"/frames.txt "$OUT/$name/" 2>/dev/null
  note "$name: $(tail -1 "$OUT/$name/reader.log")"
  # The reader keeps only the frames of its last opening: the camera's
  # frames from before and after the outage prove one opening throughout, and
  # the placeholder's that the application was never left without frames.
  local report before after first held
  report=$(/usr/bin/python3 "$SOURCE/tests/e2e/outage_frames.py" "$WORK/$name" "$B/placeholder_raw" "$back" 2>&1)
  read -r before after first held <<< "$report"
  note "$name: camera frames before ${before:-0}, after ${after:-0}, first after the camera came back ${first:-?} s, placeholder frames ${held:-?} ($report)"
  [ "${held:-0}" -gt 0 ] && ok "$name: the application got the placeholder during the outage ($held frames)" \
    || bad "$name: no placeholder frame during the outage: $report"
  note "$name: the launcher ended $(service_messages "$log" | grep -c "p-streamWkr.*exited") time(s), first: $(service_messages "$log" | grep -m1 "p-streamWkr.*exited")"
  if [ "$rc" = 0 ] && [ "${before:-0}" -gt 0 ] && [ "${after:-0}" -gt 0 ] \
     && awk -v f="$first" -v b="$(budget 15)" 'BEGIN { exit !(f >= 0 && f <= b) }'; then
    ok "$name: frames again ${first} s after the camera came back, without opening the device anew ($before before, $after after)"
  else
    bad "$name: frames before ${before:-0}, after ${after:-0}, first after the camera came back ${first:-none} s (want one opening throughout and frames $(over 15)): $(tail -1 "$OUT/$name/reader.log")"
    launcher_state "$OUT/$name/launcher-state.txt"
  fi
  check_registry_kept "$registry" "the $(service_messages "$log" | grep -c "p-streamWkr.*exited") launcher restart(s) of the $name outage"
  # Before the application's close (the whole log without one): once it has
  # read its frames, the timer may stop the stream while they are checked.
  service_messages "$log" | awk '/streaming request release/ { last = NR } { line[NR] = $0 }
      END { if (!last) last = NR + 1; for (i = 1; i < last; i++) if (line[i] ~ /stopping stream/) exit 0; exit 1 }' \
    && bad "$name: the service stopped the stream while the application held the device" \
    || ok "$name: the stream was not stopped while the application held the device"
  # The camera's absence fails the ONVIF checks meanwhile.
  stop_service "$name" "$log" '^ERRO onvif onvifCheck err='
  kill "$camera" 2>/dev/null
  wait "$camera" 2>/dev/null
}

load_module() {
  modprobe v4l2loopback video_nr=10 card_label="rtsp camera" exclusive_caps=1 || die "modprobe v4l2loopback"
  wait_for "$(budget 10)" test -c "$DEV" || die "$DEV did not appear $(over 10)"
}

# The timings of the first open -> first good frame (P7): the service, and the
# same pipeline started by hand right before the open, the first time in this
# machine (cold) and after the service (warm). The frames' age when read (P8):
# the service's launcher, and the 13-argument pipeline by hand. The host
# prints the figures.
run_bench() {
  calibrate
  setup
  start_camsim camsim "$ONVIF_PORT" "$RTSP_PORT"
  camsim_ready camsim
  stage "camera simulator up"
  load_module
  wait "$WARMUP" 2>/dev/null
  by_hand hand-cold 20
  service_run_until_streaming "$OUT/service.log" "$(device_inode)"
  stage "application opens $DEV"
  read_frames service "$BENCH_FRAMES" "$(budget 120)" \
    || bad "service: the application did not read $BENCH_FRAMES frames $(over 120): $(tail -1 "$OUT/service/reader.log")"
  stop_service service "$OUT/service.log"
  by_hand hand 20
  by_hand hand14 20 "${LAUNCHER14_ARGS[@]}"
  by_hand hand13 "$BENCH_FRAMES" "${LAUNCHER13_ARGS[@]}"
}

run_demo() {
  calibrate
  setup
  start_camsim camsim "$ONVIF_PORT" "$RTSP_PORT"
  camsim_ready camsim
  stage "camera simulator up: $(sed -n 's/.*camsim: rtsp //p' "$OUT/camsim.log" | head -1)"
  service_run_until_streaming "$OUT/service.log" "$(device_inode)"
  stage "application opens $DEV"
  # The placeholder comes first, 2.5 frames a second, until the camera's
  # picture takes over, seconds later on a fast machine, a minute or more on
  # a slow one.
  if read_frames service "$DEMO_MAX_FRAMES" "$(budget 180)" 5 "$DEMO_FRAMES"; then
    stage "streaming: the application read the placeholder, then $DEMO_FRAMES frames of the moving picture"
  else
    bad "the application did not get $DEMO_FRAMES frames of a moving picture $(over 180): $(tail -1 "$OUT/service/reader.log")"
  fi
  stop_service service "$OUT/service.log"
}

# The installed package under systemd, driven by the commands a user is told to
# run: the guest has booted systemd (vm.sh with kl.systemd), KL_DEB is the package.
run_systemd() {
  local journal=$WORK/journal.log pid
  journal() { journalctl -u kinolink.service -o cat --no-pager > "$journal" 2>&1; }
  journal_has() { journal; log_has "$journal" "$1"; }
  journal_count() { journal; service_messages "$journal" | grep -cF -- "$1"; }
  unit() { systemctl show -p "$1" --value kinolink.service; }
  calibrate
  setup
  start_camsim camsim "$ONVIF_PORT" "$RTSP_PORT"
  # The root's policy-rc.d (a container's or debian_root's), which forbids
  # every service action, would keep the package's scripts from stopping and
  # restarting the service in this booted system.
  rm -f /usr/sbin/policy-rc.d
  # man-db's trigger would index every manual page at each dpkg run below,
  # minutes under emulation; the guest reads none.
  rm -f /var/lib/man-db/auto-update
  dpkg -i "$KL_DEB" > "$OUT/dpkg.log" 2>&1 && ok "dpkg -i $(basename "$KL_DEB")" || die "dpkg -i: $(tail -3 "$OUT/dpkg.log")"
  [ "$(systemctl is-enabled kinolink 2>&1)" = disabled ] && ok "the unit is not enabled by the installation" \
    || bad "is-enabled after the installation: $(systemctl is-enabled kinolink 2>&1)"
  [ "$(systemctl is-active kinolink 2>&1)" = inactive ] && ok "the service is not started by the installation" \
    || bad "is-active after the installation: $(systemctl is-active kinolink 2>&1)"
  cat > /etc/kinolink.ini <<EOF
[kinolink]
CameraIP = 127.0.0.1:$ONVIF_PORT
CameraUsername = $USER_NAME
CameraPassword = $PASSWORD
EOF
  camsim_ready camsim
  stage "package installed, camera simulator up"
  load_module
  local before
  before=$(device_inode)

  systemctl enable --now kinolink > "$OUT/systemctl.log" 2>&1 && ok "systemctl enable --now kinolink" \
    || die "systemctl enable --now: $(cat "$OUT/systemctl.log")"
  [ -L /etc/systemd/system/multi-user.target.wants/kinolink.service ] && ok "enabled for multi-user.target" \
    || bad "no multi-user.target.wants link"
  wait_for "$(budget "${KL_START_LIMIT:-150}")" journal_has "INFO inotify file watcher started" \
    || die "the service did not start $(over "${KL_START_LIMIT:-150}"): $(tail -5 "$journal" | tr '\n' '|')"
  [ "$(device_inode)" != "$before" ] && ok "the service reloaded v4l2loopback" || bad "$DEV was not recreated"
  wait_for "$(budget 60)" journal_has "DEBU onvif onvifCheck ok" \
    || die "no ONVIF check in the journal $(over 60): $(tail -3 "$journal" | tr '\n' '|')"
  ok "journalctl -u kinolink shows the service's lines"
  systemctl status kinolink > "$OUT/status.txt" 2>&1 && grep -q 'Active: active (running)' "$OUT/status.txt" \
    && ok "systemctl status: active (running)" || bad "systemctl status: $(grep Active: "$OUT/status.txt")"
  stage "service running under systemd, application opens $DEV"
  # As many frames as the test's application reads.
  read_frames systemd 60 "$(budget 120)" && ok "the application read 60 frames from the service under systemd" \
    || bad "the application did not read 60 frames $(over 120): $(tail -1 "$OUT/systemd/reader.log")"
  check_launcher_user "$(launcher_pids | head -1)"
  # The first launcher scanned the plugins and kept the result in its home,
  # which the unit lets it write.
  if wait_for "$(budget 120)" eval '[ "$(registry_stamp | cut -d" " -f1)" = "$LAUNCHER_USER" ]'; then
    ok "the launcher keeps GStreamer's registry cache in its home ($LAUNCHER_REGISTRY)"
  else
    bad "no registry cache of the launcher's at $LAUNCHER_REGISTRY $(over 120): '$(registry_stamp)'"
  fi
  # The frames above may all have been the placeholder, which the launcher
  # writes while GStreamer scans its plugins (about half a minute under
  # emulation); after the scan, another run gets the camera's picture.
  if camera_picture systemd; then
    ok "the application got the camera's picture from the service under systemd"
  elif read_frames systemd-camera 60 "$(budget 120)"; camera_picture systemd-camera; then
    ok "the application got the camera's picture from the service under systemd (in a second run: the first one's frames were the placeholder while GStreamer scanned its plugins)"
  else
    bad "no camera picture (the picture never moved) from the service under systemd in 60 frames, nor in 60 more after GStreamer's plugin scan $(over 120): $(tail -1 "$OUT/systemd-camera/reader.log")"
  fi

  # The launcher still runs (until the next timer check): the camera's
  # password is on no command line and in no environment, hidepid or not.
  check_no_password

  # A crash (SIGKILL): no launcher outlives the service, and systemd starts it again 5 s later.
  pid=$(unit MainPID)
  kill -KILL "$pid"
  wait_for "$(budget 10)" no_launcher && ok "no launcher left after the service was killed" || bad "launcher outlived the killed service: still running $(over 10)"
  if wait_for "$(budget 30)" eval '[ "$(unit NRestarts)" = 1 ] && [ "$(systemctl is-active kinolink)" = active ]'; then
    ok "Restart=on-failure: the killed service runs again (pid $pid -> $(unit MainPID))"
  else
    bad "no restart after SIGKILL $(over 30): NRestarts=$(unit NRestarts), $(systemctl is-active kinolink)"
  fi
  wait_for "$(budget 150)" eval '[ "$(journal_count "INFO inotify file watcher started")" -ge 2 ]' \
    || bad "the restarted service did not start $(over 150): $(tail -3 "$journal" | tr '\n' '|')"

  systemctl restart kinolink && wait_for "$(budget 150)" eval '[ "$(journal_count "INFO inotify file watcher started")" -ge 3 ]' \
    && ok "systemctl restart kinolink" || bad "systemctl restart: no new start $(over 150): $(systemctl is-active kinolink)"
  # A new launcher under the restarted service reads the registry its first one kept.
  read_frames systemd-again 10 "$(budget 120)" && ok "the application read 10 frames after the restart" \
    || bad "the application did not read 10 frames after the restart $(over 120): $(tail -1 "$OUT/systemd-again/reader.log")"
  registry=$(registry_stamp)
  [ "${registry%% *}" = "$LAUNCHER_USER" ] && ok "the launcher's registry cache stays in its home across a restart of the service" \
    || bad "the launcher's registry cache after the restart: '$registry'"

  # The settings window's save: the new address saved, the unit enabled and
  # restarted, and the service running with it.
  systemctl disable --now kinolink > "$OUT/systemctl.log" 2>&1 || bad "systemctl disable --now: $(cat "$OUT/systemctl.log")"
  if "$B/kinolink-apply-probe" "localhost:$ONVIF_PORT" "$USER_NAME" "$PASSWORD" > "$OUT/apply.log" 2>&1 \
     && grep -q "Служба камеры перезапущена с новыми настройками." "$OUT/apply.log" \
     && [ "$(systemctl is-enabled kinolink 2>&1)" = enabled ] && [ "$(systemctl is-active kinolink)" = active ]; then
    ok "the window's save enabled and restarted the service"
  else
    bad "the window's save: $(tr '\n' '|' < "$OUT/apply.log"), $(systemctl is-enabled kinolink 2>&1), $(systemctl is-active kinolink)"
  fi
  wait_for "$(budget 150)" journal_has "DEBU root using configuration: {DstDevice:/dev/video10 CameraIP:localhost:$ONVIF_PORT" \
    && wait_for "$(budget 150)" eval 'journal; sed -n "/CameraIP:localhost:$ONVIF_PORT/,\$p" "$journal" | grep -q "onvifCheck ok"' \
    && ok "the restarted service asks the camera at the saved address" \
    || bad "no start with the saved address $(over 150): $(grep -a "using configuration" "$journal" | tail -1)"

  systemctl disable --now kinolink > "$OUT/systemctl.log" 2>&1 || bad "systemctl disable --now: $(cat "$OUT/systemctl.log")"
  [ "$(systemctl is-active kinolink)" = inactive ] && [ "$(unit Result)" = success ] \
    && ok "systemctl disable --now: stopped, result success" \
    || bad "after disable --now: $(systemctl is-active kinolink), result $(unit Result), status $(unit ExecMainStatus)"
  [ "$(systemctl is-enabled kinolink 2>&1)" = disabled ] && ok "disabled" || bad "still enabled"
  [ "$(journal_count "INFO root app finished")" -ge 2 ] && ok "each orderly stop logged 'app finished'" \
    || bad "'app finished' lines: $(journal_count "INFO root app finished")"
  no_launcher && ok "no launcher after the stop" || bad "launcher left after the stop"
  systemd_package_lifecycle
  cp "$journal" "$OUT/journal.log"
}

# The package's upgrade, removal and purge under systemd, after run_systemd:
# what a user of apt and systemctl sees of the service each time.
systemd_package_lifecycle() {
  local wants=/etc/systemd/system/multi-user.target.wants/kinolink.service starts pid new finished links
  starts_count() { journal_count "INFO inotify file watcher started"; }
  # started_after N: the service's start line more than N times in the journal.
  started_after() { wait_for "$(budget "${KL_START_LIMIT:-150}")" eval '[ "$(starts_count)" -gt '"$1"' ]'; }
  stage "package upgrade, removal and purge under systemd"

  # An upgrade (the same package again) while the service runs restarts it on
  # the new files; the user's enablement stays.
  starts=$(starts_count)
  systemctl enable --now kinolink > "$OUT/systemctl.log" 2>&1 || bad "systemctl enable --now: $(cat "$OUT/systemctl.log")"
  started_after "$starts" || die "the service did not start $(over "${KL_START_LIMIT:-150}"): $(systemctl is-active kinolink)"
  pid=$(unit MainPID) starts=$(starts_count)
  dpkg -i "$KL_DEB" > "$OUT/dpkg-upgrade.log" 2>&1 || bad "dpkg -i over the running service: $(tail -3 "$OUT/dpkg-upgrade.log")"
  new=$(unit MainPID)
  if [ "$(systemctl is-active kinolink)" = active ] && [ "$new" != 0 ] && [ "$new" != "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
    ok "an upgrade while the service runs restarts it (pid $pid -> $new)"
  else
    bad "after an upgrade of the running service: $(systemctl is-active kinolink), pid $pid -> $new"
  fi
  started_after "$starts" && ok "the restarted service watches the device again" \
    || bad "no start of the service after the upgrade $(over "${KL_START_LIMIT:-150}")"
  [ "$(systemctl is-enabled kinolink 2>&1)" = enabled ] && ok "an upgrade keeps the service enabled" \
    || bad "is-enabled after the upgrade: $(systemctl is-enabled kinolink 2>&1)"

  # An upgrade while it is stopped leaves it stopped.
  systemctl stop kinolink > "$OUT/systemctl.log" 2>&1 || bad "systemctl stop: $(cat "$OUT/systemctl.log")"
  dpkg -i "$KL_DEB" > "$OUT/dpkg-upgrade.log" 2>&1 || bad "dpkg -i over the stopped service: $(tail -3 "$OUT/dpkg-upgrade.log")"
  [ "$(systemctl is-active kinolink)" = inactive ] && ok "an upgrade while the service is stopped leaves it stopped" \
    || bad "after an upgrade of the stopped service: $(systemctl is-active kinolink)"

  # A removal stops the running service before its files go, in order
  # (app finished); systemd forgets the unit, whose enable link stays until the purge.
  starts=$(starts_count)
  systemctl start kinolink > "$OUT/systemctl.log" 2>&1 || bad "systemctl start: $(cat "$OUT/systemctl.log")"
  started_after "$starts" || die "the service did not start $(over "${KL_START_LIMIT:-150}"): $(systemctl is-active kinolink)"
  pid=$(unit MainPID) finished=$(journal_count "INFO root app finished")
  apt-get remove -y kinolink > "$OUT/apt-remove.log" 2>&1 || bad "apt-get remove: $(tail -3 "$OUT/apt-remove.log")"
  if [ "$(systemctl is-active kinolink)" != active ] && ! kill -0 "$pid" 2>/dev/null && no_launcher; then
    ok "apt-get remove stops the service (pid $pid ended, no launcher left)"
  else
    bad "after apt-get remove: $(systemctl is-active kinolink), pid $pid $(kill -0 "$pid" 2>/dev/null && echo running || echo ended)"
  fi
  [ "$(journal_count "INFO root app finished")" -gt "$finished" ] && ok "the removal's stop is orderly ('app finished')" \
    || bad "no 'app finished' after the removal's stop"
  [ "$(unit LoadState)" = not-found ] && ok "systemd forgets the removed unit (LoadState not-found)" \
    || bad "after the removal systemd still has the unit: LoadState $(unit LoadState), NeedDaemonReload $(unit NeedDaemonReload)"
  [ -L "$wants" ] && ok "the removal keeps the unit's enable link until the purge" || bad "the removal took the enable link"

  # A purge takes the enablement: a new installation finds the unit neither
  # enabled nor running.
  apt-get purge -y kinolink > "$OUT/apt-purge.log" 2>&1 || bad "apt-get purge: $(tail -3 "$OUT/apt-purge.log")"
  links=$(find /etc/systemd/system -name kinolink.service -type l -printf '%P ' 2>/dev/null)
  [ -z "$links" ] && ok "apt-get purge leaves no link named kinolink.service below /etc/systemd/system" \
    || bad "links after the purge: $links"
  [ ! -e /var/lib/kinolink ] && ! getent passwd kinolink > /dev/null && ok "apt-get purge removes the user kinolink and its home" \
    || bad "after the purge: $(ls -ld /var/lib/kinolink 2>&1), $(getent passwd kinolink)"
  # The simulator's address in place before the installation, kept over the
  # package's default: a service started wrongly would not look for the default camera.
  printf '[kinolink]\nCameraIP = 127.0.0.1:%s\nCameraUsername = %s\nCameraPassword = %s\n' "$ONVIF_PORT" "$USER_NAME" "$PASSWORD" \
    > /etc/kinolink.ini
  dpkg -i --force-confold "$KL_DEB" > "$OUT/dpkg-again.log" 2>&1 || bad "dpkg -i after the purge: $(tail -3 "$OUT/dpkg-again.log")"
  [ "$(systemctl is-enabled kinolink 2>&1)" = disabled ] && [ "$(systemctl is-active kinolink)" = inactive ] \
    && ok "after the purge a new installation finds the service neither enabled nor running" \
    || bad "after the purge and a new installation: $(systemctl is-enabled kinolink 2>&1), $(systemctl is-active kinolink)"
}

note "mode $MODE, build $B, picture $SIZE at $FPS fps"
case "$MODE" in
  test) run_test ;;
  demo) run_demo ;;
  bench) run_bench ;;
  systemd) run_systemd ;;
  *) die "unknown mode $MODE" ;;
esac
