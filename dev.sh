#!/usr/bin/env bash
# One entry point for set-up, build, tests, benchmarks and the program.
#   ./dev.sh test [--sanitize | --tsan]   install, configure, build, run every test
#   ./dev.sh run ARGS...                  build and run vesk-zov2-cli
#   ./dev.sh run --simulated ARGS...      the same, against simulated glasses on loopback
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
  # dpkg-query fails for the flavour that is not installed; only grep decides (pipefail is on).
  if ! { dpkg-query -W -f='${Status}' libunwind-dev libunwind-14-dev 2>/dev/null || true; } |
    grep -q 'install ok installed'; then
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

# run_simulated PROGRAM ARGS...: starts the simulated glasses on a loopback
# address of their own with a fresh test CA and state directory, runs the
# program against them (its --device-ip option, the SDK's test-CA variables
# and a temporary HOME, so no real credentials are read or removed), and
# stops them again, also on Ctrl-C.
run_simulated() {
  local program=$1; shift
  local tmp glasses_pid="" address status
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk_sim_XXXXXX")
  cleanup() {
    if [ -n "$glasses_pid" ]; then
      kill "$glasses_pid" 2>/dev/null || true
      wait "$glasses_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM

  # A test CA and a server certificate issued by it.
  openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
    -subj "/CN=Vesk Simulated Glasses CA" 2>/dev/null
  openssl req -newkey rsa:2048 -sha256 -nodes -keyout "$tmp/server.key" -out "$tmp/server.csr" \
    -subj "/CN=simulated-glasses" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' > "$tmp/server.ext"
  openssl x509 -req -sha256 -days 2 -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
    -CAcreateserial -extfile "$tmp/server.ext" -out "$tmp/server.pem" 2>/dev/null

  # The glasses listen on the fixed control ports, so each run takes a
  # loopback address of its own; a taken one is retried with another.
  mkdir -p "$tmp/state" "$tmp/home"
  for _ in 1 2 3 4 5; do
    address=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
    /usr/bin/python3 testing/glasses/simulated_glasses.py --address "$address" --serial SIMGLASSES01 \
      --cert "$tmp/server.pem" --key "$tmp/server.key" --state-dir "$tmp/state" \
      --proto-dir build/projects/pelmora/proto/python < /dev/null > "$tmp/glasses.out" 2>&1 &
    glasses_pid=$!
    for _ in $(seq 100); do
      grep -q -e '^READY' -e '^BIND FAILED' "$tmp/glasses.out" 2>/dev/null && break
      kill -0 "$glasses_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q '^READY' "$tmp/glasses.out" && break
    kill "$glasses_pid" 2>/dev/null || true
    wait "$glasses_pid" 2>/dev/null || true
    glasses_pid=""
  done
  if [ -z "$glasses_pid" ]; then
    log "the simulated glasses did not start:"; cat "$tmp/glasses.out" >&2
    exit 1
  fi
  log "simulated glasses SIMGLASSES01 at $address"

  status=0
  HOME="$tmp/home" VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA=1 VESK_CLIENTSDK_TEST_KANDREL_CA_PEM="$tmp/ca.pem" \
    "$program" --device-ip "$address" "$@" || status=$?
  exit "$status"
}

case "$mode" in
  test)
    parse_variant "${1:-}"
    install_packages
    configure "$build_dir" "${cmake_args[@]}"
    cmake --build "$build_dir" -j "$jobs"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/cmake/tsan.supp}
    # Tests store client credentials and pairings under the home directory:
    # they get one of their own, so a run never touches the user's real one.
    test_home="$root/$build_dir/test-home"
    rm -rf "$test_home" && mkdir -p "$test_home"
    # Tests talk only to loopback peers. Discovery code multicasts when it
    # looks for glasses, so the suite runs in a network namespace of its own
    # where loopback is the only interface and nothing reaches a real network.
    if unshare -n true 2>/dev/null; then
      (cd "$build_dir" && HOME="$test_home" unshare -n sh -c 'ip link set lo up && exec ctest -j "$0" --output-on-failure --timeout 600' "$jobs")
    else
      log "cannot create a network namespace: running the tests on the host network"
      (cd "$build_dir" && HOME="$test_home" ctest -j "$jobs" --output-on-failure --timeout 600)
    fi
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
    simulated=false
    if [ "${1:-}" = --simulated ]; then simulated=true; shift; fi
    install_packages
    configure build
    cmake --build build --target vesk-zov2-cli pelmora_proto_python -j "$jobs" >&2
    program=$(find build -type f -name vesk-zov2-cli -perm -u+x | head -1)
    if ! $simulated; then
      exec "$program" "$@"
    fi
    run_simulated "$program" "$@"
    ;;
  *)
    log "usage: ./dev.sh test [--sanitize|--tsan] | run [--simulated] ARGS... | bench [FILTER] | build"
    exit 2
    ;;
esac
