#!/bin/sh
# Runs in the guest (busybox, Debian's kernel): attaches klm-usbip-camera to
# vhci-hcd and runs klm-tool against uvcvideo. One "VM RESULT <scenario>
# PASS|FAIL <detail>" line per scenario; the kernel's messages when one fails.
export PATH=/bin
KLM=/bin/klm-tool
fails=0
campid=""

result() {
  echo "VM RESULT $1 $2 $3"
  if [ "$2" != PASS ]; then
    fails=$((fails + 1))
    [ -f /tmp/out ] && sed 's/^/VM | /' /tmp/out | tail -40
  fi
}
now_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }

# The capture node (index 0) of a USB device vid:pid, or nothing.
capture_node() {
  for d in /sys/class/video4linux/video*; do
    [ -e "$d/index" ] || continue
    [ "$(cat "$d/index")" = 0 ] || continue
    usb="$d/device/.."
    [ "$(cat "$usb/idVendor" 2>/dev/null):$(cat "$usb/idProduct" 2>/dev/null)" = "$1" ] && basename "$d"
  done
}
# Waits up to $2 seconds for a capture node of vid:pid $1.
wait_node() {
  deadline=$(( $(now_ms) + $2 * 1000 ))
  while [ "$(now_ms)" -lt $deadline ]; do
    [ -n "$(capture_node "$1")" ] && [ -e "/dev/$(capture_node "$1")" ] && return 0
    sleep 0.1
  done
  return 1
}
# start_camera [SCENARIO [more options]]
start_camera() {
  rm -f /tmp/cam.stats
  scenario="$1"; [ $# -gt 0 ] && shift
  /bin/klm-usbip-camera ${scenario:+--scenario $scenario} --stats /tmp/cam.stats "$@" 2>>/tmp/cam.log &
  campid=$!
}
stop_camera() {
  [ -n "$campid" ] && kill "$campid" 2>/dev/null && wait "$campid" 2>/dev/null
  campid=""
  i=0
  while ls /sys/class/video4linux 2>/dev/null | grep -q video && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
}
stat_field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" /tmp/cam.stats; }
# The fields of "klm-tool --json info" that describe the camera, not where it sits.
camera_fields() {
  grep -E '"(chip_family|chip_subtype|chip_type|flash_part|flash_type|friendly_name|product|revision|vendor|verdict|decision|exit_code)"' "$1"
}

echo "VM BOOTED"
modprobe vhci-hcd && modprobe uvcvideo || echo "VM modprobe failed"

# --- search and info list the camera as on the simulator ---
start_camera "" --transcript /tmp/update.txt
if wait_node 2588:f401 20; then
  $KLM --json info > /tmp/real.json 2>/tmp/out; rc=$?
  $KLM --emulate --json info > /tmp/sim.json 2>/dev/null
  camera_fields /tmp/real.json > /tmp/real.fields; camera_fields /tmp/sim.json > /tmp/sim.fields
  t0=$(now_ms); $KLM search >> /tmp/out 2>&1; t1=$(now_ms)
  plain_search_ms=$((t1 - t0))
  if [ $rc = 0 ] && [ -s /tmp/real.fields ] && cmp -s /tmp/real.fields /tmp/sim.fields; then
    result search_info PASS "$(grep '2588:F401' /tmp/out | sed 's/  */ /g'), search $plain_search_ms ms"
  else
    diff /tmp/sim.fields /tmp/real.fields >> /tmp/out
    result search_info FAIL "exit $rc, fields differ from the simulator's"
  fi
else
  result search_info FAIL "no capture node for 2588:f401"
fi

# --- the metadata node of the same camera is not counted ---
rm -f /tmp/out
nodes=$(ls /sys/class/video4linux | wc -l)
meta=$(cat /sys/class/video4linux/video*/index 2>/dev/null | grep -c '^1$')
$KLM --json search > /tmp/search.json 2>/tmp/out
found=$(grep -c '"index":' /tmp/search.json)
if [ "$meta" -ge 1 ] && [ "$found" = 1 ]; then
  result metadata_node PASS "$nodes video nodes ($meta metadata), 1 camera counted"
else
  cat /tmp/search.json >> /tmp/out
  result metadata_node FAIL "$nodes video nodes ($meta metadata), $found cameras counted"
fi

# --- the default update through the restart into ROM and back ---
rm -f /tmp/out
p0=$(stat_field answering_us); r0=$(stat_field requests)
t0=$(now_ms)
$KLM --stats update --yes > /tmp/out 2>&1; rc=$?
t1=$(now_ms)
p1=$(stat_field answering_us); r1=$(stat_field requests); restarts=$(stat_field restarts)
# The device time at which the update's first and last requests arrived.
d0=$(awk -v n=$((r0 + 1)) '$1 == n { print $2 }' /tmp/update.txt)
d1=$(awk -v n="$r1" '$1 == n { print $2 }' /tmp/update.txt)
if [ $rc = 0 ] && wait_node 2588:f401 20 && { $KLM --json info > /tmp/after.json 2>>/tmp/out; true; } \
   && grep -q '"revision": "0x0708"' /tmp/after.json && grep -q '"verdict": "up-to-date"' /tmp/after.json; then
  result update PASS "0x0428 -> 0x0708, $restarts restarts of the camera"
else
  cat /tmp/after.json >> /tmp/out 2>/dev/null
  result update FAIL "exit $rc"
fi
# Protocol time: the camera's clock (real time in the guest) from the
# update's first request to its last.
us_to_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'; }
ms_to_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e3 }'; }
echo "VM UPDATE protocol time $(us_to_s "$d0" "$d1") s, wall $(ms_to_s "$t0" "$t1") s (klm-tool update), $((r1 - r0)) requests, the camera busy answering them $(us_to_s "$p0" "$p1") s"
stop_camera

# --- a camera that refuses a control: the code the errno table promises ---
# The camera stalls the search's first read of a control (one the driver has
# learnt already), with a reason the driver reads from the request-error-code
# control: "invalid request" becomes EIO (0x8007045D), "not ready" EBUSY
# (0x80070015). The library logs the code it got.
rm -f /tmp/out /tmp/t.txt
start_camera "" --transcript /tmp/t.txt
wait_node 2588:f401 20 && $KLM info > /dev/null 2>&1
stop_camera
n=$(grep -m1 -E '^[0-9]+ [0-9]+ GET sel=[0-9]+ len=[0-9]+ -> ok' /tmp/t.txt | cut -d' ' -f1)
for pair in invalid_request:0x8007045D:EIO not_ready:0x80070015:EBUSY; do
  answer=${pair%%:*}; rest=${pair#*:}; expect=${rest%%:*}; errno=${rest#*:}
  rm -f /tmp/out
  if [ -z "$n" ]; then result "refused_control_$errno" FAIL "no read of a control in the search's transcript"; continue; fi
  echo "{ \"cameras\": [ { \"faults\": [ { \"type\": \"fail_request\", \"request\": $n, \"answer\": \"$answer\", \"count\": 1 } ] } ] }" > /tmp/refuse.json
  start_camera /tmp/refuse.json
  if wait_node 2588:f401 20; then
    $KLM --log-level debug info > /tmp/out 2>&1; rc=$?
    if grep -q "\[$expect\]" /tmp/out; then
      result "refused_control_$errno" PASS "request $n refused ($answer at the camera): $expect, exit $rc"
    else
      result "refused_control_$errno" FAIL "request $n refused ($answer at the camera): exit $rc, no $expect in the output"
    fi
  else
    result "refused_control_$errno" FAIL "no capture node for 2588:f401"
  fi
  stop_camera
done

# --- a camera not ready for its first size queries is still found ---
rm -f /tmp/out
start_camera /vm/not_ready_at_first.json
if wait_node 2588:f401 20; then
  $KLM --json info > /tmp/real.json 2>/tmp/out; rc=$?
  $KLM --emulate=/vm/not_ready_at_first.json --json info > /tmp/sim.json 2>/dev/null
  camera_fields /tmp/real.json > /tmp/real.fields; camera_fields /tmp/sim.json > /tmp/sim.fields
  if [ $rc = 0 ] && [ -s /tmp/real.fields ] && cmp -s /tmp/real.fields /tmp/sim.fields; then
    result not_ready_at_first PASS "found as on the simulator"
  else
    cat /tmp/real.json >> /tmp/out; diff /tmp/sim.fields /tmp/real.fields >> /tmp/out
    result not_ready_at_first FAIL "exit $rc, fields differ from the simulator's"
  fi
else
  result not_ready_at_first FAIL "no capture node for 2588:f401"
fi
stop_camera

# --- a descriptor that names every selector, some of them refused ---
# The camera lists every selector from 1 to its highest; the 'k' firmware
# does not serve selector 10 and refuses its size query. uvcvideo answers
# ENOENT for every request to such a control and asks the camera again each
# time: a search that took the refusal for "not ready" would retry it (the
# camera sees every retry), and the reopen after the restart (inside the
# update's 0 % window) would spend the watchdog's seconds on it. Counted on
# the camera's transcript: the few requests of one check, not a retry loop.
rm -f /tmp/out /tmp/t.txt
start_camera "" --transcript /tmp/t.txt
if wait_node 2588:f401 20; then
  before=$(wc -l < /tmp/t.txt)
  t0=$(now_ms); $KLM search > /tmp/out 2>&1; rc=$?; t1=$(now_ms)
  refused=$(tail -n +$((before + 1)) /tmp/t.txt | grep -c ' sel=10 ')
  if [ $rc = 0 ] && [ "$refused" -ge 1 ] && [ "$refused" -le 4 ]; then
    result refused_listed_search PASS "$refused requests to the refused selector 10, found in $((t1 - t0)) ms"
  else
    tail -n +$((before + 1)) /tmp/t.txt | grep ' sel=10 ' | tail -5 >> /tmp/out
    result refused_listed_search FAIL "exit $rc, $refused requests to the refused selector 10 (at most 4), $((t1 - t0)) ms"
  fi
  rm -f /tmp/out
  t0=$(now_ms); $KLM update --yes > /tmp/out 2>&1; rc=$?; t1=$(now_ms)
  if [ $rc = 0 ] && wait_node 2588:f401 20 && { $KLM --json info > /tmp/after.json 2>>/tmp/out; true; } \
     && grep -q '"revision": "0x0708"' /tmp/after.json; then
    result refused_listed_update PASS "0x0428 -> 0x0708 in $(ms_to_s "$t0" "$t1") s"
  else
    result refused_listed_update FAIL "exit $rc after $(ms_to_s "$t0" "$t1") s"
  fi
else
  result refused_listed_search FAIL "no capture node for 2588:f401"
fi
stop_camera

# --- one fixed size per control: selector 23 of 4096 bytes only ---
# uvcvideo carries the size the camera gave first and refuses any other
# length (ENOBUFS) without asking the camera; the 3-byte identification read
# on selector 23 is another request than a 4096-byte dump read, so nothing
# may be padded. The update must stop where the simulator stops it, with the
# same exit code, and write nothing.
rm -f /tmp/out
start_camera /vm/selector23_fixed_4096.json
if wait_node 2588:f401 20; then
  $KLM --log-level debug update --yes > /tmp/out 2>&1; rc=$?
  $KLM --emulate=/vm/selector23_fixed_4096.json update --yes > /dev/null 2>&1; sim_rc=$?
  { $KLM --json info > /tmp/after.json 2>>/tmp/out; true; }
  # Said as what it is: a retry (what a failed flash query is told to do)
  # would never help.
  if [ $rc = $sim_rc ] && [ $rc != 0 ] && grep -q '"revision": "0x0428"' /tmp/after.json &&
     grep -q 'the Linux driver does not allow' /tmp/out; then
    result fixed_size_23 PASS "exit $rc as on the simulator, $(grep -o '0xA0020001' /tmp/out | head -1), named a length the driver does not allow, camera untouched"
  else
    result fixed_size_23 FAIL "exit $rc (simulator $sim_rc)"
  fi
else
  result fixed_size_23 FAIL "no capture node for 2588:f401"
fi
stop_camera

# --- the boot-loader family ('l'): two lengths on selectors 22 and 23 ---
# Its selector 23 is 4,096 bytes (the dump block) and selector 22 64 bytes
# (the window): uvcvideo keeps those sizes, so the 4-byte dump start on 22
# and the 3-byte identification on 23, which the camera itself takes, never
# reach it. Neither can be padded (a 64-byte set on 22 writes the flash, a
# longer read on 23 is a dump block). The simulator updates the camera; on
# Linux the search finds it as the simulator does, and the update is
# refused with its own reason before anything is written.
rm -f /tmp/out /tmp/t.txt
family_sum=$(sha256sum /vm/boot_loader_family.bin | cut -d' ' -f1)
start_camera /vm/boot_loader_family.json --transcript /tmp/t.txt
if wait_node 2588:f401 20; then
  $KLM --json search > /tmp/real.json 2>/tmp/out
  $KLM --emulate=/vm/boot_loader_family.json --json search > /tmp/sim.json 2>/dev/null
  grep -E '"(chip_type|product|revision|vendor|verdict|decision)"' /tmp/real.json > /tmp/real.fields
  grep -E '"(chip_type|product|revision|vendor|verdict|decision)"' /tmp/sim.json > /tmp/sim.fields
  $KLM --emulate=/vm/boot_loader_family.json update --yes --image /vm/boot_loader_family.bin --sha256 "$family_sum" \
    > /tmp/sim-update.txt 2>&1; sim_rc=$?
  before=$(wc -l < /tmp/t.txt); restarts0=$(stat_field restarts)
  $KLM --json update --yes --image /vm/boot_loader_family.bin --sha256 "$family_sum" > /tmp/update.json 2>>/tmp/out; rc=$?
  # Flash writes: erase, program (15, 10, the 64-byte window), chip erase, end of download.
  writes=$(tail -n +$((before + 1)) /tmp/t.txt | grep -cE ' SET sel=(10|12|13|15|24) | SET sel=22 len=64 ')
  restarts=$(( $(stat_field restarts) - restarts0 ))
  { $KLM --json info > /tmp/after.json 2>>/tmp/out; true; }
  if ! cmp -s /tmp/real.fields /tmp/sim.fields; then
    diff /tmp/sim.fields /tmp/real.fields >> /tmp/out
    result boot_loader_family FAIL "the search differs from the simulator's"
  elif [ $sim_rc = 0 ] && [ $rc = 1 ] && grep -q '"failure": "length-not-allowed"' /tmp/update.json \
     && [ "$writes" = 0 ] && [ "$restarts" = 0 ] && grep -q '"revision": "0x0428"' /tmp/after.json; then
    result boot_loader_family PASS "found as on the simulator; updated there, refused here (exit $rc, length-not-allowed), no write, camera at 0x0428"
  else
    cat /tmp/update.json >> /tmp/out
    result boot_loader_family FAIL "update exit $rc (simulator $sim_rc), $writes flash writes, $restarts restarts"
  fi
else
  result boot_loader_family FAIL "no capture node for 2588:f401"
fi
stop_camera

# --- a short answer to a flash read: dump fails, as on the simulator ---
# The camera ends the data stage of one read of flash data early. Debian
# 12's kernel reports the short count (kernels from about 6.3 fail the
# request); dump must not write a file of partly unfilled blocks. Kernels
# that accept partial reads fill the rest with zeros and report success:
# nothing then reaches the program to tell, and this case fails there (it
# did under bookworm-backports' 6.12: dump exit 0, a whole file).
rm -f /tmp/out /tmp/t.txt /tmp/dump.bin
start_camera "" --transcript /tmp/t.txt
wait_node 2588:f401 20 && $KLM dump --out /tmp/dump.bin > /dev/null 2>&1
stop_camera
n=$(grep -E '^[0-9]+ [0-9]+ GET sel=(15|22|23) len=(64|1024|4096) -> ok' /tmp/t.txt | tail -1 | cut -d' ' -f1)
rm -f /tmp/dump.bin
if [ -z "$n" ]; then
  result short_answer FAIL "no read of flash data in the dump's transcript"
else
  echo "{ \"cameras\": [ { \"faults\": [ { \"type\": \"fail_request\", \"request\": $n, \"answer\": \"short\", \"count\": 1 } ] } ] }" > /tmp/short.json
  start_camera /tmp/short.json
  if wait_node 2588:f401 20; then
    $KLM --log-level debug dump --out /tmp/dump.bin > /tmp/out 2>&1; rc=$?
    $KLM --emulate=/tmp/short.json dump --out /tmp/sim-dump.bin > /dev/null 2>&1; sim_rc=$?
    if [ $rc != 0 ] && [ $rc = $sim_rc ] && [ ! -s /tmp/dump.bin ]; then
      result short_answer PASS "request $n answered short: dump exit $rc, as on the simulator"
    else
      result short_answer FAIL "request $n answered short: dump exit $rc (simulator $sim_rc), file $(wc -c < /tmp/dump.bin 2>/dev/null || echo 0) bytes"
    fi
  else
    result short_answer FAIL "no capture node for 2588:f401"
  fi
  stop_camera
fi

# --- unplugged in the middle of an update, found again and recovered ---
rm -f /tmp/out
start_camera /vm/unplug_mid_update.json
if wait_node 2588:f401 20; then
  $KLM update --yes > /tmp/out 2>&1; rc1=$?
  # Back on the bus: from its boot ROM (the first chunk is written last) or its old firmware.
  back=""
  for i in $(seq 1 200); do
    if [ -n "$(capture_node 2588:0058)" ]; then back=rom; break; fi
    if [ -n "$(capture_node 2588:f401)" ]; then back=firmware; break; fi
    sleep 0.1
  done
  $KLM update --yes >> /tmp/out 2>&1; rc2=$?
  if [ "$rc1" != 0 ] && [ "$rc2" = 0 ] && wait_node 2588:f401 20 && { $KLM --json info > /tmp/after.json 2>>/tmp/out; true; } \
     && grep -q '"revision": "0x0708"' /tmp/after.json; then
    result unplug_recover PASS "cut off (exit $rc1), back from its $back, updated again"
  else
    result unplug_recover FAIL "first update exit $rc1, back from ${back:-nowhere}, second update exit $rc2"
  fi
else
  result unplug_recover FAIL "no capture node for 2588:f401"
fi
stop_camera

if [ $fails -gt 0 ]; then
  echo "VM DMESG BEGIN"
  dmesg
  sed 's/^/camera: /' /tmp/cam.log
  echo "VM DMESG END"
fi
echo "VM DONE $fails"
