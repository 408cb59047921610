#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Does nothing when every package is already present.
set -euo pipefail

# Installed with --no-install-recommends: whatever configure, the build, the demo or the tests
# call is named here. Configure needs pkgconf (Debian's Cap'n Proto CMake package finds its
# libraries through pkg-config, and no other package here depends on it) and libssl-dev (that
# package also asks for OpenSSL).
packages=(
    cmake ninja-build g++ make git pkgconf
    libboost1.81-dev libboost-python1.81-dev
    capnproto libcapnp-dev libssl-dev
    python3 python3-dev python3-pytest
    googletest libgtest-dev libbenchmark-dev
    clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
