#!/usr/bin/env bash
# Builds the Windows Installer packages: nxrservice-VERSION-x64.msi from the 64-bit build
# (build/mingw64) and nxrservice-VERSION-x86.msi from the 32-bit one (build/mingw32), with
# msitools' wixl (scripts/setup.sh installs it). VERSION is the CMake project's version;
# NXR_VERSION=MAJOR.MINOR.PATCH in the environment overrides it for these builds.
# Prints each package's path and size; exits non-zero when one was not built.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
mkdir -p build/logs
override=(-UNXR_VERSION)  # the project's own version, whatever an earlier run set
[ -n "${NXR_VERSION:-}" ] && override=(-DNXR_VERSION="$NXR_VERSION")

failed=0
for preset in mingw64 mingw32; do
    log=build/logs/$preset.package.log
    if cmake --preset "$preset" "${override[@]}" >"$log" 2>&1 && cmake --build "build/$preset" --target msi >>"$log" 2>&1; then
        version=$(sed -n 's/^NXR_VERSION:STRING=//p' "build/$preset/CMakeCache.txt")
        for package in "build/$preset"/nxrservice-"$version"-*.msi; do
            echo "package: $package ($(stat -c %s "$package") bytes)"
        done
    else
        echo "package $preset: FAIL (see $log)"
        tail -n 20 "$log"
        failed=1
    fi
done
exit "$failed"
