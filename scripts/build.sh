#!/usr/bin/env bash
# Configures and builds the presets named on the command line, one after another
# (default: all five). One line per preset; a failing step prints its output's tail.
# Full outputs: build/logs/<preset>.configure.log and build/logs/<preset>.build.log.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(host host-asan host-tsan mingw64 mingw32)
mkdir -p build/logs

failed=0
for preset in "${presets[@]}"; do
    configure_log=build/logs/$preset.configure.log
    build_log=build/logs/$preset.build.log
    start=$SECONDS
    if ! cmake --preset "$preset" >"$configure_log" 2>&1; then
        echo "build $preset: FAIL (configure; see $configure_log)"
        tail -n 30 "$configure_log"
        failed=1
        continue
    fi
    if ! cmake --build "build/$preset" >"$build_log" 2>&1; then
        echo "build $preset: FAIL (see $build_log)"
        grep -E 'error|warning' "$build_log" | head -n 40
        tail -n 20 "$build_log"
        failed=1
        continue
    fi
    echo "build $preset: ok ($((SECONDS - start)) s)"
done
exit "$failed"
