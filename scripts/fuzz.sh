#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for SECONDS each (default
# 600), one after another, each on a working copy of its committed corpus (the
# repository is never changed). Prints per target: runs, runs per second,
# coverage (cov and ft of libFuzzer's final stats) and findings. Exits non-zero
# when a target found anything or could not run.
#   bash scripts/fuzz.sh [SECONDS]
# Findings (the inputs that crashed, leaked or hung, and the run's output) are
# kept in build/fuzz-runs/<target>/. Run it inside a network namespace of its
# own, as the tests: the targets connect over loopback.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
seconds=${1:-600}
case $seconds in
    '' | *[!0-9]*) echo "Use: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac
targets=(fuzz_intake fuzz_import_session fuzz_relay_client fuzz_relay_driver fuzz_reply_rules fuzz_policy_parsers
         fuzz_descriptor_check fuzz_secure_channel fuzz_certificate_extensions fuzz_secure_channel_records)
mkdir -p build/logs

if ! cmake --preset fuzz >build/logs/fuzz.configure.log 2>&1 ||
    ! cmake --build --preset fuzz >build/logs/fuzz.build.log 2>&1; then
    echo "fuzz: the build failed (see build/logs/fuzz.configure.log and build/logs/fuzz.build.log)"
    grep -E 'error' build/logs/fuzz.build.log | head -n 20
    exit 1
fi

failed=0
for target in "${targets[@]}"; do
    work=build/fuzz-runs/$target
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/findings"
    cp tests/fuzz/corpus/"$target"/* "$work/corpus/"
    log=$work/output.log
    # A target with a dictionary of its own (tests/fuzz/<target>.dict) uses it.
    dict=tests/fuzz/usbip.dict
    [ -f "tests/fuzz/$target.dict" ] && dict=tests/fuzz/$target.dict
    # The records target takes the same steps as the real-handshake one.
    [ "$target" = fuzz_secure_channel_records ] && dict=tests/fuzz/fuzz_secure_channel.dict
    # A run lasts milliseconds: one of 10 s is a hang. The targets' own output
    # (the transport's failure lines) is dropped; libFuzzer's stays.
    timeout $((seconds + 300)) "build/fuzz/tests/fuzz/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=8192 \
        -dict="$dict" -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$work/findings/" "$work/corpus" >"$log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
    findings=$(find "$work/findings" -type f | wc -l)
    verdict=ok
    if [ "$status" != 0 ] || [ "$findings" != 0 ]; then
        verdict="FAIL (exit status $status; see $log)"
        failed=1
    fi
    echo "fuzz $target: runs ${runs:-?}, ${rate:-?} runs/s, ${cov:-cov ?}, findings $findings: $verdict"
    if [ "$verdict" != ok ]; then
        grep -E 'ERROR|SUMMARY|fuzz:|Test unit written' "$log" | head -n 10
    fi
done
exit "$failed"
