#!/bin/sh
# klm-updater without a display it can reach: it says so, points to
# klm-tool and ends with 69 before the toolkit starts (which would abort
# with 134). One line per case; the exit status counts the failures.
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
echo "$fails failed"
[ $fails = 0 ]
