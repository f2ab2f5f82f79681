#!/usr/bin/env bash
# Installs every build and test dependency of plotmill on Debian 12
# (with --fuzz, also what the fuzzing build needs).
# Idempotent and non-interactive: packages already present are skipped, so a
# second run costs one dpkg query. Must run as root (or through sudo).
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libmupdf-dev mupdf-tools libopenjp2-7-dev libjbig2dec0-dev libgumbo-dev libmujs-dev
  libjpeg-dev zlib1g-dev libfreetype-dev libharfbuzz-dev libdeflate-dev
  libgeos-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libicu-dev nlohmann-json3-dev libeigen3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-ezdxf python3-cairo
  gdal-bin librecad
  parallel dpkg-dev file
)

# `--fuzz`: the compiler and runtime of the fuzzing build as well.
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo -n"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q </dev/null
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
