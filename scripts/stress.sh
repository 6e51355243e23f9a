#!/usr/bin/env bash
# The long forms of the load, crash and power-cut tests, and the rate of updates of
# the store for 1, 4 and 16 processes, in the build folder named (default
# build/, which is made when missing). The numbers come from the environment:
#   TARN_STRESS_PROCESSES  processes of the long load run (16)
#   TARN_STRESS_THREADS    threads in each process (2)
#   TARN_STRESS_ROUNDS     rounds of each thread in the long load run (200)
#   TARN_RATE_ROUNDS       rounds of each process in the rate runs (50)
#   TARN_CRASH_KILLS       kills of the crash run (2000)
#   TARN_CRASH_STATE_BOUND, TARN_CRASH_STATE_SAMPLES, TARN_CRASH_STORE_USERS,
#   TARN_CRASH_LEFT_FILES  the crash states after a power cut: a point's
#                          states enumerated up to (65536), else sampled
#                          (4000); the store's other users (48: some 15 KiB);
#                          the temporary files the sweep removes (14)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [ ! -f "$build/CMakeCache.txt" ]; then
  scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target load_test crash_test crash_state_test >/dev/null
load="$build/tests/reliability/load_test"
crash="$build/tests/reliability/crash_test"
states="$build/tests/reliability/crash_state_test"

echo "== rate of updates, one thread per process, ${TARN_RATE_ROUNDS:-50} rounds"
for processes in 1 4 16; do
  TARN_STRESS_PROCESSES=$processes TARN_STRESS_THREADS=1 TARN_STRESS_ROUNDS=${TARN_RATE_ROUNDS:-50} \
    "$load" --gtest_brief=1
done

echo "== load"
TARN_STRESS_PROCESSES=${TARN_STRESS_PROCESSES:-16} TARN_STRESS_THREADS=${TARN_STRESS_THREADS:-2} \
  TARN_STRESS_ROUNDS=${TARN_STRESS_ROUNDS:-200} "$load" --gtest_brief=1

echo "== crashes"
TARN_CRASH_KILLS=${TARN_CRASH_KILLS:-2000} "$crash" --gtest_brief=1 --gtest_filter='Crash.Killed*'

echo "== crash states after a power cut"
TARN_CRASH_STATE_BOUND=${TARN_CRASH_STATE_BOUND:-65536} TARN_CRASH_STATE_SAMPLES=${TARN_CRASH_STATE_SAMPLES:-4000} \
  TARN_CRASH_STORE_USERS=${TARN_CRASH_STORE_USERS:-48} TARN_CRASH_LEFT_FILES=${TARN_CRASH_LEFT_FILES:-14} \
  "$states" --gtest_brief=1 --gtest_filter='Paths/*'
