#!/usr/bin/env bash
# Builds the fuzz targets with clang, or runs one of them for a bounded time
# from its seeds and the corpus it kept from earlier runs. A crash, a
# sanitizer report, a leak or a slow input fails the run and leaves the input
# in BUILD_DIR as crash-*, leak-* or timeout-*. Used by ctest: FuzzBuild first,
# then one test per target.
#   run_fuzz.sh build BUILD_DIR
#   run_fuzz.sh run BUILD_DIR TARGET [SECONDS] [libFuzzer options...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: run_fuzz.sh build BUILD_DIR | run BUILD_DIR TARGET [SECONDS] [options]"
mode=${1:?$usage}
build=${2:?$usage}

if [[ $mode == build ]]; then
  cmake -S "$here/targets" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  exec cmake --build "$build" -j2
fi
[[ $mode == run ]] || { echo "$usage" >&2; exit 2; }
target=${3:?$usage}
seconds=${4:-30}
shift $(($# < 4 ? $# : 4))
[[ -x $build/$target ]] || { echo "$build/$target is not built: run_fuzz.sh build $build" >&2; exit 2; }

seeds=$build/seeds/$target corpus=$build/corpus/$target
rm -rf "$seeds" "$build/tmp/$target"
mkdir -p "$seeds" "$corpus" "$build/tmp/$target"
"$here/seeds.sh" "$target" "$seeds"
# Inputs that once found a fault stay seeds for good.
if [[ -d $here/found/$target ]]; then cp "$here/found/$target"/* "$seeds/"; fi

case $target in
  sftp_reply_fuzz) max_len=300000 ;;
  *) max_len=65536 ;;
esac
# -rss_limit_mb: a parser that allocates what a length claims, not what the
# input holds, trips this long before the machine suffers. -timeout: no
# single input may take seconds, whatever a length or a count in it says.
export TMPDIR=$build/tmp/$target
exec "$build/$target" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -max_len="$max_len" \
  -print_final_stats=1 -artifact_prefix="$build/" "$@" "$corpus" "$seeds"
