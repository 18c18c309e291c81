#!/usr/bin/env bash
# Installs the Debian packages partdet needs to build and test, when they are
# missing, and unpacks CImg.h (header only) into .deps/cimg/ unless
# /usr/include/CImg.h is already installed.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS="cmake g++ make libjpeg-dev libpng-dev libtiff-dev libgif-dev libgtest-dev libbenchmark-dev libpugixml-dev"
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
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
missing=""
for p in $SAN_PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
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
