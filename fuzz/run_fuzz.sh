#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into OUT and runs each for a bounded
# time from its seed corpus. Fails on any crash, hang, leak or sanitizer report.
# Exit 77 (skipped) when clang or its fuzzer runtime is missing.
#   run_fuzz.sh OUT SOURCE_DIR [SECONDS [TARGET...]]
# TARGET is json, naming, ftp_reply or ftp_listing (default: json naming).
set -uo pipefail
mkdir -p "$1"
out=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
seconds=${3:-20}
shift $(( $# < 3 ? $# : 3 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(json naming)

cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "SKIPPED: clang++ is not installed (Debian packages clang and libclang-rt-14-dev)"
  exit 77
fi
mkdir -p "$out"
probe="$out/probe.cpp"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > "$probe"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe" -o "$out/probe" 2>"$out/probe.log"; then
  echo "SKIPPED: clang++ cannot link a fuzzer (is libclang-rt-14-dev installed?)"
  cat "$out/probe.log"
  exit 77
fi

flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -I"$src/src")
win32=("$src/src/platform/win32/strings.cpp" "$src/src/platform/win32/codepage_tables.cpp"
       "$src/src/platform/win32/errors.cpp" "$src/src/platform/win32/module.cpp"
       "$src/src/platform/win32/process.cpp" "$src/src/platform/win32/runtime_folder.cpp"
       "$src/src/platform/win32/handle.cpp"
       "$src/src/platform/win32/file_reader.cpp" "$src/src/platform/win32/user_folders.cpp")
text_library=("$src/src/json/json.cpp" "$src/src/naming/naming.cpp" "$src/src/naming/decompose.cpp"
              "${win32[@]}")
ftp_library=("$src/src/platform/wininet/ftp_control.cpp" "$src/src/platform/wininet/ftp_data.cpp"
             "$src/src/platform/wininet/ftp_listing.cpp" "$src/src/platform/wininet/ftp_socket.cpp"
             "$src/src/platform/wininet/ftp_tls.cpp" "$src/src/platform/wininet/wininet.cpp"
             "${win32[@]}" -lgnutls)

status=0
for target in "${targets[@]}"; do
  case $target in
    json|naming) library=("${text_library[@]}") ;;
    ftp_*) library=("${ftp_library[@]}") ;;
    *) echo "FAILED: no fuzz target $target"; status=1; continue ;;
  esac
  echo "== building ${target}_fuzz"
  if ! "$cxx" "${flags[@]}" "$src/fuzz/${target}_fuzz.cpp" "${library[@]}" -lpthread -o "$out/${target}_fuzz"; then
    echo "FAILED: ${target}_fuzz does not build"
    status=1
    continue
  fi
  work="$out/corpus-$target"
  rm -rf "$work" "$out/artifacts-$target"
  mkdir -p "$work" "$out/artifacts-$target"
  echo "== running ${target}_fuzz for ${seconds}s"
  log="$out/${target}_fuzz.log"
  if (cd "$out" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "./${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=5 -max_len=65536 \
      -dict="$src/fuzz/${target}.dict" -artifact_prefix="$out/artifacts-$target/" \
      -print_final_stats=1 "$work" "$src/fuzz/corpus/$target" >"$log" 2>&1); then
    grep -E '^(Done|stat::)' "$log"
  else
    tail -n 80 "$log"
    echo "FAILED: ${target}_fuzz found a fault; see $out/artifacts-$target/ and $log"
    status=1
  fi
done
exit $status
