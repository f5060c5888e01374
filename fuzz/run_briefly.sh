#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# few seconds, seeded with the kinds of inputs the tests use. Exits non-zero
# when a build fails or a target reports a finding.
#
#   fuzz/run_briefly.sh [BUILD_DIR]      (default /work/build-fuzz)
#   KLM_FUZZ_SECONDS=N  seconds per target (default 5)
#   KLM_FUZZ_ONLY="a b" only these targets (a campaign runs one at a time)
#   KLM_FUZZ_TIMEOUT=N  seconds one input may take before it is reported as a
#                       hang (default 60; libFuzzer's own default is 20 minutes)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-/work/build-fuzz}"
seconds="${KLM_FUZZ_SECONDS:-5}"
timeout="${KLM_FUZZ_TIMEOUT:-60}"
jobs="${KLM_JOBS:-2}"

config=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
        -DKLM_SANITIZE=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link)
if grep -q 'add_subdirectory(fuzz)' "$root/CMakeLists.txt"; then
  cmake -S "$root" -B "$build" "${config[@]}" -DKLM_FUZZ=ON -DKLM_BUILD_QT=OFF >/dev/null
else
  # The top level does not add fuzz/ yet: configure it as its own project.
  cmake -S "$root/fuzz" -B "$build" "${config[@]}" >/dev/null
fi

# Every target is part of the pass: one that was not configured (a missing
# dependency) fails it with its name, never drops out silently.
targets=(fuzz_image_type fuzz_envelope fuzz_description fuzz_usb_descriptors fuzz_settings fuzz_sysfs
         fuzz_hostile_camera)
# grep reads the whole list: with pipefail, an early exit (grep -q) would fail the pipe.
configured="$(ninja -C "$build" -t targets all 2>/dev/null || true)"
for target in "${targets[@]}"; do
  if ! grep "^$target:" >/dev/null <<<"$configured"; then
    echo "fuzz: target $target was not configured (a dependency is missing); the pass fails" >&2
    exit 1
  fi
done
if [ -n "${KLM_FUZZ_ONLY:-}" ]; then read -r -a targets <<<"$KLM_FUZZ_ONLY"; fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" klm_fuzz_seeds

locate() { find "$build" -type f -name "$1" -perm -u+x | head -n 1; }

seeds="$build/fuzz-seeds"
rm -rf "$seeds"
"$(locate klm_fuzz_seeds)" "$seeds"

# The hostile camera writes its own seeds: each family's successful update.
for target in "${targets[@]}"; do
  if [ "$target" = fuzz_hostile_camera ]; then
    KLM_FUZZ_WRITE_SEEDS="$seeds/hostile_camera" "$(locate fuzz_hostile_camera)" >/dev/null 2>&1 ||
      { echo "fuzz_hostile_camera: its seeds (the families' plain updates) failed"; exit 1; }
  fi
done

declare -A max_len=([fuzz_image_type]=32768 [fuzz_envelope]=8192 [fuzz_description]=4096 [fuzz_usb_descriptors]=4096
                    [fuzz_settings]=4096 [fuzz_sysfs]=4096 [fuzz_hostile_camera]=16384)
declare -A seed_dir=([fuzz_image_type]=image_type [fuzz_envelope]=envelope [fuzz_description]=description
                     [fuzz_usb_descriptors]=usb_descriptors [fuzz_settings]=settings [fuzz_sysfs]=sysfs
                     [fuzz_hostile_camera]=hostile_camera)

status=0
for target in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts"
  mkdir -p "$corpus" "$artifacts"
  if [ -d "$seeds/${seed_dir[$target]}" ]; then cp -f "$seeds/${seed_dir[$target]}"/* "$corpus/"; fi
  # Reproducers of past findings, kept in the repository.
  if [ -d "$root/fuzz/corpus/$target" ]; then cp -f "$root/fuzz/corpus/$target"/* "$corpus/"; fi
  echo "=== $target: ${seconds}s"
  if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
       "$(locate "$target")" -max_total_time="$seconds" -timeout="$timeout" -max_len="${max_len[$target]}" \
       -artifact_prefix="$artifacts/$target-" -print_final_stats=1 "$corpus" >/dev/null 2>"$build/$target.log"; then
    echo "$target: FINDING (see $build/$target.log and $artifacts)"
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/$target.log" || true
  fi
done
exit $status
