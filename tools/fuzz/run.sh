#!/bin/sh
# Builds the record reader fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs it. Not part of the test suite. Usage: tools/fuzz/run.sh [seconds, default 600] [jobs, default 1]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build-fuzz}
seconds=${1:-600}
jobs=${2:-1}
mkdir -p "$out/corpus"
src="$root/apps/desktop/src"
# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts; clang 16 implements what
# it needs but still reports the older value.
clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
  -I"$src" \
  "$here/record_reader_fuzz.cpp" \
  "$src/records/json_reader.cpp" "$src/records/record_reader.cpp" "$src/records/synthesis_records.cpp" \
  "$src/records/request_records.cpp" "$src/records/settings_reader.cpp" "$src/records/command_argument.cpp" \
  "$src/records/records.cpp" "$src/application/json_writer.cpp" \
  -o "$out/record_reader_fuzz"
# A few seeds in the shapes the readers know, so the fuzzer starts inside records rather than at "{".
printf '%s' '{"projectId":"p","text":"t","voiceId":"v","rate":1,"pitch":0,"volume":1,"outputFormat":{"ogg":null},"textEffects":[{"start":0,"end":1,"kind":"mute","value":null}]}' > "$out/corpus/seed-request"
printf '%s' '["e","v","all",1.5,0,100,0,"wav",null,1e0,"none",null,"digits",[[0,1,"voice","x","en"]]]' > "$out/corpus/seed-settings"
printf '%s' '{"locale":"en","historyRetentionDays":-9223372036854775808,"theme":"dark"}' > "$out/corpus/seed-app"
printf '%s' '{"id":"r","source":"a","replacement":"\u00e9\ud83d\ude00","scope":"global","caseSensitive":true}' > "$out/corpus/seed-rule"
# libFuzzer writes its worker logs (fuzz-N.log) into the current folder.
cd "$out"
"$out/record_reader_fuzz" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -max_len=4096 \
  -print_final_stats=1 "$out/corpus"
