#!/usr/bin/env bash
# Builds the reply parser's fuzz target with clang and runs it for a bounded
# time (seconds, default 30) from a few seed replies; a crash, a sanitizer
# report or a leak fails the run. Used by ctest as SftpReplyFuzz.
#   run_fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run_fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-30}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 >/dev/null

# Seeds: one of each kind, so the run starts from well-formed input.
seeds=$build/seeds corpus=$build/corpus
mkdir -p "$seeds" "$corpus"
printf '\x00\x02\x00\x00\x00\x03\x00\x00\x00\x18posix-rename@openssh.com\x00\x00\x00\x011' >"$seeds/version"
printf '\x01\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x03\xfc\x00\x00\x00\x00\x00\x00\x03\xfc\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$seeds/limits"
printf '\x02\x00\x00\x00\x19\x65\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x0cNo such file\x00\x00\x00\x00' >"$seeds/status"
printf '\x02\x00\x00\x00\x0c\x67\x00\x00\x00\x02\x00\x00\x00\x03abc' >"$seeds/data"
printf '\x02\x00\x00\x00\x25\x68\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x01a\x00\x00\x00\x01a\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x81\xa4' >"$seeds/name"
printf '\x02\x00\x00\x00\x19\x69\x00\x00\x00\x04\x80\x00\x00\x04\x00\x00\x01\xa4\x00\x00\x00\x01\x00\x00\x00\x01k\x00\x00\x00\x01v' >"$seeds/attrs"

# -rss_limit_mb: a parser that allocates what a length claims, not what
# the input holds, trips this long before the machine suffers.
exec "$build/sftp_reply_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=300000 \
  -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "$seeds"
