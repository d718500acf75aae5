#!/usr/bin/env bash
# Starts the real program of a build that names a service on 127.0.0.1:PORT,
# on a virtual X display with a window manager, with a FIFO where it reads a
# file of its own, and quits it from the keyboard: the process must end
# within 3 s of the exit's confirmation. Cases:
#   queue   a FIFO at ~/Verdexa/telemetry_queue.json
#   bundle  ca_bundle=<a FIFO>, then Help > Check for Updates (cancelled
#           when it is still waiting)
#   tests/app/service_quit_test.sh PROGRAM PORT [CASE...]
set -euo pipefail
exe=$(realpath "$1")
port=$2
shift 2
cases=("$@")
((${#cases[@]})) || cases=(queue bundle)

if [[ -z "${VX_QUIT_TEST_INNER:-}" ]]; then
  VX_QUIT_TEST_INNER=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$exe" "$port" "${cases[@]}"
fi

unset QT_QPA_PLATFORM
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

openbox >/dev/null 2>&1 &
pids+=($!)
disown
# The service: takes each connection and closes it, so that a request gets
# as far as its secure connection and fails at once.
python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
while True:
    c, _ = s.accept()
    c.close()
' "$port" &
service=$!
pids+=($service)
disown
sleep 0.5
if ! kill -0 "$service" 2>/dev/null; then
  echo "service_quit_test: cannot listen on 127.0.0.1:$port" >&2
  exit 1
fi

failures=0
fail() {
  echo "service_quit_test [$1]: $2" >&2
  failures=$((failures + 1))
}

has_window() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
# Waits up to $2 tenths of a second for a window titled $1.
wait_window() {
  for _ in $(seq "$2"); do
    has_window "$1" && return 0
    sleep 0.1
  done
  return 1
}
press() { xdotool key --clearmodifiers "$@"; }
# Running, not ended (an ended child stays a zombie until it is waited for).
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

run_case() {
  local name=$1 home="$work/$1"
  mkdir -p "$home/Verdexa" "$home/config/Verdexa" "$home/logs"
  mkfifo "$home/fifo"
  case "$name" in
    queue) mkfifo "$home/Verdexa/telemetry_queue.json" ;;
    bundle) echo "ca_bundle=$home/fifo" >"$home/config/Verdexa/Config.ini" ;;
  esac
  HOME="$home" XDG_CONFIG_HOME="$home/config" VERDEXA_LOG_DIR="$home/logs" \
    "$exe" >"$home/program.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  if ! wait_window '^Verdexa - v' 600; then
    fail "$name" "no main window within 60 s"
    return
  fi
  sleep 6.5 # the welcome message closes by itself after 5 s
  xdotool search --onlyvisible --name '^Verdexa - v' windowactivate --sync >/dev/null 2>&1 || true
  if [[ $name == bundle ]]; then
    press alt+h
    sleep 0.3
    press u
    # Its answer, or the waiting box, which is cancelled.
    for _ in $(seq 100); do
      has_window '^Update Check Failed$' && break
      has_window '^Check for Updates$' && sleep 1 && has_window '^Check for Updates$' && break
      sleep 0.1
    done
    if has_window '^Update Check Failed$'; then
      grep -q "The CA bundle $home/fifo cannot be used: it is not a regular file" \
        "$home"/logs/* || fail "$name" "the log does not say why the bundle is refused"
      press Return
    elif has_window '^Check for Updates$'; then
      echo "service_quit_test [$name]: the check still waits; cancelled" >&2
      press Escape
    else
      fail "$name" "Check for Updates showed nothing"
    fi
    sleep 0.5
    xdotool search --onlyvisible --name '^Verdexa - v' windowactivate --sync >/dev/null 2>&1 || true
  fi
  if [[ $name == queue ]]; then
    grep -q "Telemetry: the queue file $home/Verdexa/telemetry_queue.json is not read - it is not a regular file" \
      "$home"/logs/* || fail "$name" "the log does not say why the queue is not read"
  fi
  press ctrl+q
  if ! wait_window '^Confirm Exit$' 100; then
    fail "$name" "Quit asked nothing"
    return
  fi
  press Return
  local start=$(date +%s%N) ended=0
  for _ in $(seq 100); do
    if ! alive "$pid"; then
      ended=1
      break
    fi
    sleep 0.1
  done
  local ms=$((($(date +%s%N) - start) / 1000000))
  if ((ended)); then
    echo "service_quit_test [$name]: the process ended ${ms} ms after the exit's confirmation"
    grep -ho "WARNING - .*\(queue file\|CA bundle\).*" "$home"/logs/* | sort | uniq -c || true
    ((ms <= 3000)) || fail "$name" "the process took ${ms} ms to end"
    wait "$pid" || fail "$name" "exit status $?"
  else
    fail "$name" "the process did not end within ${ms} ms of the exit's confirmation"
    kill -9 "$pid" 2>/dev/null || true
  fi
}

for c in "${cases[@]}"; do run_case "$c"; done
((failures == 0))
