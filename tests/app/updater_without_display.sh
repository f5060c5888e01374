#!/bin/sh
# klm-updater without a display it can reach: it says so, points to
# klm-tool and ends with 69 before the toolkit starts (which would abort
# with 134). One line per case; the exit status counts the failures; a case
# this machine cannot stage says SKIP.
updater="${1:?usage: updater_without_display.sh KLM_UPDATER SCRATCH_DIR}"
scratch="${2:?usage: updater_without_display.sh KLM_UPDATER SCRATCH_DIR}"
mkdir -p "$scratch"
fails=0
check() {
  name="$1"; shift
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM "$@" "$updater" 2>&1)
  rc=$?
  if [ $rc = 69 ] && printf '%s' "$out" | grep -q 'no display.*klm-tool'; then
    echo "PASS $name: $out"
  else
    echo "FAIL $name: exit $rc: $out"
    fails=$((fails + 1))
  fi
}
# Neither variable set.
check unset
# A local X display whose server is gone (nothing listens on its socket).
check stale_x DISPLAY=:4711
# A forwarded display whose forwarding is gone (TCP port 6000 + 4711).
check stale_forwarded_x DISPLAY=localhost:4711.0
# A Wayland display whose compositor is gone.
check stale_wayland WAYLAND_DISPLAY=klm-no-compositor XDG_RUNTIME_DIR="$scratch"
# Both named, neither answers; the xcb platform asked for by name.
check both_stale DISPLAY=:4711 WAYLAND_DISPLAY=klm-no-compositor XDG_RUNTIME_DIR="$scratch"
check named_xcb DISPLAY=:4711 QT_QPA_PLATFORM=xcb

# The next cases need sockets made for them, by python3.
if ! command -v python3 > /dev/null; then
  echo "SKIP stale_x_socket_file, wayland_without_plugin: no python3 to make their sockets"
else
  # A local X server that died and left its socket file: the path exists,
  # nothing listens, and no abstract socket of that name. Made in private
  # mount and network namespaces, so that /tmp/.X11-unix of this machine is
  # left alone and no abstract socket of a real server is seen.
  case "$updater" in
    /tmp/*) echo "SKIP stale_x_socket_file: the program is under /tmp, which the case replaces" ;;
    *)
      if unshare -rmn true 2> /dev/null; then
        check stale_x_socket_file DISPLAY=:4712 unshare -rmn sh -c '
          mount -t tmpfs none /tmp && mkdir -m 1777 /tmp/.X11-unix &&
          python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"/tmp/.X11-unix/X4712\")" &&
          [ -S /tmp/.X11-unix/X4712 ] && exec "$0"'
      else
        echo "SKIP stale_x_socket_file: no unprivileged mount namespace here"
      fi ;;
  esac
  # A compositor that answers, while the toolkit's Wayland platform plugin
  # is not installed: the toolkit would try Wayland, then X, and abort.
  if ls /usr/lib/*/qt6/plugins/platforms/libqwayland*.so > /dev/null 2>&1; then
    echo "SKIP wayland_without_plugin: this machine has the toolkit's Wayland plugin"
  else
    rm -f "$scratch/klm-wayland"
    python3 -c "
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
print('listening', flush=True)
time.sleep(30)" "$scratch/klm-wayland" > "$scratch/listener.out" &
    listener=$!
    for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
      grep -q listening "$scratch/listener.out" 2> /dev/null && break
      sleep 0.1
    done
    check wayland_without_plugin WAYLAND_DISPLAY=klm-wayland XDG_RUNTIME_DIR="$scratch"
    kill "$listener" 2> /dev/null
    wait "$listener" 2> /dev/null
  fi
fi
echo "$fails failed"
[ $fails = 0 ]
