#!/usr/bin/env bash
# One entry point for set-up, build, tests, benchmarks and the program.
#   ./dev.sh test [--sanitize | --tsan]   install, configure, build, run every test
#   ./dev.sh run ARGS...                  build and run vesk-zov2-cli
#   ./dev.sh bench [FILTER]               build and run the benchmarks
#   ./dev.sh build                        configure and build only
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc)

log() { printf '[dev.sh] %s\n' "$*" >&2; }

install_packages() {
  local wanted missing=()
  wanted=$(sed 's/#.*//' packages.txt | tr -s ' \t' '\n' | sed '/^$/d')
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # Stack walks need libunwind.h from either flavour; the two packages conflict.
  if ! dpkg-query -W -f='${Status}' libunwind-dev libunwind-14-dev 2>/dev/null | grep -q 'install ok installed'; then
    missing+=(libunwind-dev)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${#missing[@]} missing packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure DIR [cmake args...]
configure() {
  local dir=$1; shift
  # Always re-run: directories that appeared since the last run must be picked up.
  cmake -S "$root" -B "$dir" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
}

build_dir=build
cmake_args=()
mode=${1:-test}
[ $# -gt 0 ] && shift

parse_variant() {
  case "${1:-}" in
    --sanitize) build_dir=build-asan; cmake_args=(-DVESK_SANITIZE=address) ;;
    --tsan)     build_dir=build-tsan; cmake_args=(-DVESK_SANITIZE=thread) ;;
    "") ;;
    *) log "unknown option: $1"; exit 2 ;;
  esac
}

run_fuzzers() {
  # libFuzzer needs clang; every fuzz target runs for a bounded time.
  configure build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DVESK_FUZZ=ON
  cmake --build build-fuzz --target fuzzers -j "$jobs"
  (cd build-fuzz && ctest -L fuzz -j "$jobs" --output-on-failure --no-tests=ignore)
}

case "$mode" in
  test)
    parse_variant "${1:-}"
    install_packages
    configure "$build_dir" "${cmake_args[@]}"
    cmake --build "$build_dir" -j "$jobs"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    (cd "$build_dir" && ctest -j "$jobs" --output-on-failure --timeout 600)
    if [ "$build_dir" = build ]; then
      run_fuzzers
    fi
    ;;
  build)
    parse_variant "${1:-}"
    install_packages
    configure "$build_dir" "${cmake_args[@]}"
    cmake --build "$build_dir" -j "$jobs"
    ;;
  bench)
    install_packages
    configure build
    cmake --build build --target benchmarks -j "$jobs"
    filter=${1:-.}
    for b in build/bench/*; do
      [ -x "$b" ] || continue
      log "running $(basename "$b")"
      "$b" --benchmark_filter="$filter"
    done
    ;;
  run)
    install_packages
    configure build
    if ! ninja -C build -t targets all 2>/dev/null | grep -q '^vesk-zov2-cli:'; then
      echo "vesk-zov2-cli is not built yet: the command-line program does not exist in this tree." >&2
      exit 2
    fi
    cmake --build build --target vesk-zov2-cli -j "$jobs" >&2
    exec "$(find build -type f -name vesk-zov2-cli -perm -u+x | head -1)" "$@"
    ;;
  *)
    log "usage: ./dev.sh test [--sanitize|--tsan] | run ARGS... | bench [FILTER] | build"
    exit 2
    ;;
esac
