#!/usr/bin/env bash
# Measure the cost of a clean plain build: the whole build's CPU seconds
# (user + system of every compiler and linker run), the ten slowest
# translation units with their CPU time and peak memory, and the size of the
# code base. CPU time rather than wall time, so that figures taken on a busy
# machine stay comparable.
#
#   scripts/build-stats.sh [build-folder] [--sanitize|--plain] [CMAKE_ARGS...]     (JOBS=3 by default)
#
# --sanitize measures the clang sanitizer build of `make test` instead.
#
# First it prints the CPU seconds of each phase of the last `make test`
# (compile and run of the fuzz, ThreadSanitizer and ASan/UBSan phases), which
# its steps record in phases.txt of their build folders (ASAN_BUILD and
# TSAN_BUILD, build-asan and build-tsan by default).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-stats}
variant=${2:---plain}
shift $(( $# > 2 ? 2 : $# ))
jobs=${JOBS:-3}
case $build in /*) ;; *) build=$PWD/$build ;; esac

phase_files=()
for folder in "${ASAN_BUILD:-build-asan}" "${TSAN_BUILD:-build-tsan}"; do
  case $folder in /*) ;; *) folder=$src/$folder ;; esac
  if [ -f "$folder/phases.txt" ]; then phase_files+=("$folder/phases.txt"); fi
done
if [ ${#phase_files[@]} -gt 0 ]; then
  echo "make test, by phase (CPU s = user + sys of every process; wall s as it ran):"
  awk '
    { cpu[$1] = $2 + $3; wall[$1] = $4; seen[$1] = 1 }
    END {
      split("fuzz tsan asan", phases, " ")
      for (i = 1; i <= 3; i++) {
        p = phases[i]
        if (!seen[p "-compile"] && !seen[p "-run"]) continue
        printf "  %-5s compile %6.0f CPU s (%5.0f s wall)   run %6.0f CPU s (%5.0f s wall)\n",
          p, cpu[p "-compile"], wall[p "-compile"], cpu[p "-run"], wall[p "-run"]
        total += cpu[p "-compile"] + cpu[p "-run"]; total_wall += wall[p "-compile"] + wall[p "-run"]
      }
      printf "  total %6.0f CPU s (%.0f s wall; on two cores at least %.0f s)\n", total, total_wall, total / 2
      print "  (the fuzz compile builds the ASan/UBSan libraries that the asan phase then links;"
      print "  make test compiles tsan at idle priority beside the fuzz and asan phases, so its"
      print "  wall time overlaps theirs and the sum of the wall times overstates the run)"
    }' "${phase_files[@]}"
else
  echo "make test, by phase: no figures yet (run make test first)"
fi

rm -rf "$build"
mkdir -p "$build"
log=$build/tu-times.log
: >"$log"

# Each compile runs under time(1); the object file names the unit.
wrapper=$build/time-compile.sh
cat >"$wrapper" <<'WRAP'
#!/usr/bin/env bash
out=unknown
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
exec /usr/bin/time -a -o "$ORVO_BUILD_STATS_LOG" -f "%U %S %M $out" "$@"
WRAP
chmod +x "$wrapper"

if [ "$variant" = --sanitize ]; then
  "$src/scripts/sanitize-configure.sh" "$build" -DCMAKE_CXX_COMPILER_LAUNCHER="$wrapper" "$@"
else
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$wrapper" "$@" >/dev/null
fi
ORVO_BUILD_STATS_LOG=$log /usr/bin/time -o "$build/total.time" -f "%U %S %e" \
  cmake --build "$build" -j "$jobs" >"$build/build.log"

read -r user sys wall <"$build/total.time"
units=$(grep -c '\.o$' "$log" || true)
lines=$(cd "$src" && git ls-files -- '*.cpp' '*.hpp' '*.h' | xargs cat | wc -l)
awk -v user="$user" -v sys="$sys" -v wall="$wall" -v units="$units" -v lines="$lines" 'BEGIN {
  cpu = user + sys
  printf "whole build: %.0f CPU s (user %.0f + sys %.0f), %.0f s wall\n", cpu, user, sys, wall
  printf "translation units: %d, %.1f CPU s each on average\n", units, cpu / units
  printf "lines of C++ (.cpp/.hpp): %d, %.2f CPU s per thousand lines\n", lines, cpu * 1000 / lines
}'
echo "slowest translation units (CPU s, peak MB):"
awk '/\.o$/ { printf "%8.1f %6.0f  %s\n", $1 + $2, $3 / 1024, $4 }' "$log" | sort -rn | head -10
