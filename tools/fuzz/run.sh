#!/bin/sh
# Builds a fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs it.
# Not part of the test suite.
# Usage: tools/fuzz/run.sh [seconds, default 600] [jobs, default 1] [target: record_reader | text_preparation]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build-fuzz}
seconds=${1:-600}
jobs=${2:-1}
target=${3:-record_reader}
corpus="$out/corpus-$target"
mkdir -p "$corpus"
src="$root/apps/desktop/src"
extra=""
libs=""
if [ "$target" = text_preparation ]; then
  extra="$(echo "$src"/speech/*.cpp) $src/application/app_error.cpp $src/application/unicode_text.cpp"
  libs=$(pkg-config --libs icu-uc)
fi
# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts; clang 16 implements what
# it needs but still reports the older value.
# shellcheck disable=SC2086
clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
  -I"$src" \
  "$here/${target}_fuzz.cpp" \
  "$src/records/json_reader.cpp" "$src/records/record_reader.cpp" "$src/records/synthesis_records.cpp" \
  "$src/records/request_records.cpp" "$src/records/settings_reader.cpp" "$src/records/command_argument.cpp" \
  "$src/records/records.cpp" "$src/application/json_writer.cpp" $extra $libs \
  -o "$out/${target}_fuzz"
# A few seeds in the shapes the readers know, so the fuzzer starts inside records rather than at "{".
printf '%s' '{"projectId":"p","text":"Hello, world! ab","voiceId":"v","rate":1,"pitch":0,"volume":1,"outputFormat":{"wav":null},"textEffects":[{"start":0,"end":5,"kind":"emphasis","value":"strong"},{"start":7,"end":12,"kind":"voice","value":"w","voiceLocale":"en"}]}' > "$corpus/seed-request"
printf '%s' '{"projectId":"p","text":"one two three","voiceId":"v","rate":1.5,"pitch":0,"volume":1,"wordPauseMs":300,"textEffects":[[0,13,"breath",null],[4,7,"rate","0.7"]]}' > "$corpus/seed-words"
printf '%s' '["e","v","all",1.5,0,100,0,"wav",null,1e0,"none",null,"digits",[[0,1,"voice","x","en"]]]' > "$corpus/seed-settings"
printf '%s' '{"locale":"en","historyRetentionDays":-9223372036854775808,"theme":"dark"}' > "$corpus/seed-app"
printf '%s' '{"id":"r","source":"a","replacement":"\u00e9\ud83d\ude00","scope":"global","caseSensitive":true}' > "$corpus/seed-rule"
# libFuzzer writes its worker logs (fuzz-N.log) and findings into the current folder.
cd "$out"
exec "$out/${target}_fuzz" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -max_len=4096 \
  -print_final_stats=1 "$corpus"
