#!/usr/bin/env bash
# Installs the Debian packages partdet needs to build and test, when they are
# missing, and unpacks CImg.h (header only) into .deps/cimg/ unless
# /usr/include/CImg.h is already installed.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The packages of the list that are not installed, each after a blank.
missing_of() {
  local p out=""
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      out="$out $p"
    fi
  done
  echo "$out"
}

# The Python module (python/, tests/python) is built for Debian's python3
# with pybind11 and tested with pytest.
PKGS="cmake g++ make libjpeg-dev libpng-dev libtiff-dev libgif-dev libgtest-dev libbenchmark-dev libpugixml-dev nlohmann-json3-dev python3-dev pybind11-dev python3-numpy python3-pytest"
missing="$(missing_of $PKGS)"
updated=0
if [ -n "$missing" ]; then
  echo "install-deps: installing$missing"
  $SUDO apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null
fi

# The sanitizer job (scripts/test-sanitize.sh) builds with clang, its
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer runtimes. Where
# they cannot be installed the job falls back to g++ (and the harnesses'
# replay driver) or says that it skipped.
SAN_PKGS="clang libclang-rt-dev"
missing="$(missing_of $SAN_PKGS)"
if [ -n "$missing" ]; then
  echo "install-deps: installing$missing (sanitizer job)"
  if [ "$updated" -eq 0 ]; then $SUDO apt-get update -qq; updated=1; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null ||
    echo "install-deps: could not install$missing; the sanitizer job will use g++ or skip"
fi

# CImg: only the header is needed. The cimg-dev package pulls in about 200
# packages through its dependencies, so it is downloaded and unpacked, not
# installed.
if [ ! -f /usr/include/CImg.h ] && [ ! -f .deps/cimg/CImg.h ]; then
  echo "install-deps: fetching CImg.h from the cimg-dev package"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  if [ "$updated" -eq 0 ]; then $SUDO apt-get update -qq; fi
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download cimg-dev >/dev/null)
  dpkg-deb -x "$tmp"/cimg-dev_*.deb "$tmp/x"
  mkdir -p .deps/cimg
  cp "$tmp/x/usr/include/CImg.h" .deps/cimg/CImg.h
fi
echo "install-deps: ok"
