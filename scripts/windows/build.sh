#!/usr/bin/env bash
# Cross-builds the Windows x64 engine, build-windows/plotmill.exe, on Debian 12.
#
#   scripts/windows/build.sh            everything that is missing, then the engine
#   scripts/windows/build.sh --deps     the dependencies only
#   scripts/windows/build.sh --cached   exit 0 when every dependency is built already, else 1
#
# Installs the mingw-w64 cross compilers and Wine, fetches the Debian source
# packages of the engine's libraries (adding a deb-src entry for the Debian
# mirror when there is none) and builds each one as a static library into a
# prefix kept between runs:
#   ${PLOTMILL_WINDOWS_CACHE:-/var/cache/plotmill-windows}/
#     src/<package>/      unpacked Debian sources
#     build/<dep>/        out-of-tree build folders (removed after success)
#     prefix/             headers, static libraries, pkg-config files
#     prefix/stamps/<dep> written after a dependency installed: its source version
#     logs/<dep>.log      the whole output of each dependency's build
# A second run skips every dependency whose stamp is there; delete a stamp
# (or the whole cache) to build it again. Runs with no standard input and stops
# at the first error, printing the end of the failed step's log.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
CACHE=${PLOTMILL_WINDOWS_CACHE:-/var/cache/plotmill-windows}
JOBS=${JOBS:-2}
BUILD_DIR=${BUILD_DIR:-$ROOT/build-windows}
NICE=(nice -n 10)

SRC=$CACHE/src
BLD=$CACHE/build
PREFIX=$CACHE/prefix
STAMPS=$PREFIX/stamps
LOGS=$CACHE/logs
HOST=x86_64-w64-mingw32
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
export PLOTMILL_WINDOWS_PREFIX=$PREFIX
export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig
export PKG_CONFIG_PATH=
export DEBIAN_FRONTEND=noninteractive

DEPS_ONLY=0
[ "${1:-}" = "--deps" ] && DEPS_ONLY=1
ALL_DEPS=(libdeflate libpng freetype harfbuzz openjpeg libjpeg jbig2dec mupdf geos opencv icu headers)
if [ "${1:-}" = "--cached" ]; then
  for d in "${ALL_DEPS[@]}"; do [ -f "$CACHE/prefix/stamps/$d" ] || exit 1; done
  exit 0
fi

mkdir -p "$SRC" "$BLD" "$PREFIX/lib/pkgconfig" "$PREFIX/include" "$STAMPS" "$LOGS"

log() { printf '[windows %s] %s\n' "$(date +%H:%M:%S)" "$*"; }

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo -n"

# ---------------------------------------------------------------- host tools
HOST_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
               mingw-w64-tools libz-mingw-w64-dev wine wine64 dpkg-dev cmake make pkg-config
               ninja-build python3 libmupdf-dev nlohmann-json3-dev libeigen3-dev xz-utils zip)
install_host_tools() {
  local missing=() p
  for p in "${HOST_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  local need_src=0
  # Source packages come from the Debian mirror's deb-src entry; the security
  # mirror publishes no sources there, so point releases may lag (README lists them).
  if ! grep -rqs '^\(deb-src\|Types:.*deb-src\)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    log "adding a deb-src entry for the Debian mirror"
    $SUDO tee /etc/apt/sources.list.d/plotmill-debian-src.sources >/dev/null <<SRCS
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRCS
    need_src=1
  fi
  if [ ${#missing[@]} -gt 0 ] || [ $need_src = 1 ]; then
    log "installing: ${missing[*]:-(none; refreshing the package lists)}"
    $SUDO apt-get update -q </dev/null >"$LOGS/apt.log" 2>&1 || { tail -20 "$LOGS/apt.log"; exit 1; }
    if [ ${#missing[@]} -gt 0 ]; then
      $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >>"$LOGS/apt.log" 2>&1 ||
        { tail -20 "$LOGS/apt.log"; exit 1; }
    fi
  fi
}

# Debian's security mirror, through a private package list (the system's
# lists stay as they are). It publishes the Debian part of some fixed
# sources but not every file: see security_patches.
SEC=$CACHE/apt-security
apt_security() {
  apt-get -o Dir::Etc::SourceList="$SEC/security.sources" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$SEC/lists" -o Dir::Cache="$SEC/cache" "$@"
}
security_lists() {
  [ -f "$SEC/updated" ] && [ -n "$(find "$SEC/updated" -mmin -1440)" ] && return 0
  mkdir -p "$SEC/lists/partial" "$SEC/cache/archives/partial"
  cat >"$SEC/security.sources" <<SRCS
Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRCS
  apt_security update -q </dev/null && touch "$SEC/updated"
}

# Applies the patches of a newer security upload of the same upstream
# version to an unpacked source: the mirror often serves its
# <package>_<version>.debian.tar.xz while the full source (.dsc) is missing.
# Prints what it did; leaves the source as it is when there is nothing newer.
security_patches() {
  local pkg=$1 dir=$2 tmp cur tarball v p
  security_lists || { echo "security mirror unreachable: $pkg as fetched"; return 0; }
  tmp=$(mktemp -d)
  (cd "$tmp" && apt_security source -q --only-source --download-only "$pkg" </dev/null) >/dev/null 2>&1 || true
  tarball=$(find "$tmp" -name "*.debian.tar.xz" | head -1)
  cur=$(cat "$dir/.debian-version")
  if [ -z "$tarball" ]; then
    echo "$pkg: no security upload's Debian part to be had"
    rm -rf "$tmp"; return 0
  fi
  v=$(basename "$tarball" .debian.tar.xz); v=${v#*_}
  if ! dpkg --compare-versions "$v" gt "$cur" || [ "${v%-*}" != "${cur%-*}" ]; then
    echo "$pkg: security version $v, nothing newer than $cur"
    rm -rf "$tmp"; return 0
  fi
  mkdir "$tmp/new"
  tar -xJf "$tarball" -C "$tmp/new"
  for p in $(grep -v '^#' "$tmp/new/debian/patches/series" 2>/dev/null); do
    grep -qxF "$p" "$dir/debian/patches/series" 2>/dev/null && continue
    echo "$pkg: applying $p of $v"
    patch -d "$dir" -p1 --forward --batch <"$tmp/new/debian/patches/$p"
  done
  rm -rf "$dir/debian"
  mv "$tmp/new/debian" "$dir/debian"
  echo "$v" >"$dir/.debian-version"
  rm -rf "$tmp"
}

# The unpacked Debian source of a package, fetched once: prints its folder.
source_of() {
  local pkg=$1 dir=$SRC/$1
  if [ ! -f "$dir/.fetched" ]; then
    rm -rf "$dir" "$SRC/.dl-$pkg"
    mkdir -p "$SRC/.dl-$pkg"
    (cd "$SRC/.dl-$pkg" && apt-get source -q --only-source "$pkg" </dev/null) >"$LOGS/fetch-$pkg.log" 2>&1 ||
      { log "FAILED to fetch the source of $pkg:"; tail -20 "$LOGS/fetch-$pkg.log" >&2; exit 1; }
    local unpacked
    unpacked=$(find "$SRC/.dl-$pkg" -mindepth 1 -maxdepth 1 -type d | head -1)
    [ -n "$unpacked" ] || { log "FAILED: apt-get source $pkg unpacked nothing"; exit 1; }
    # Debian version of the source (e.g. 1.21.1+ds2-1), for the stamp and the README's table.
    (cd "$unpacked" && dpkg-parsechangelog -S Version) >"$SRC/.dl-$pkg/version"
    mv "$unpacked" "$dir"
    mv "$SRC/.dl-$pkg/version" "$dir/.debian-version"
    rm -rf "$SRC/.dl-$pkg"
    security_patches "$pkg" "$dir" >>"$LOGS/fetch-$pkg.log" 2>&1 ||
      { log "FAILED to apply the security patches of $pkg:"; tail -20 "$LOGS/fetch-$pkg.log" >&2; exit 1; }
    touch "$dir/.fetched"
  fi
  printf '%s\n' "$dir"
}

# Runs the build function of one dependency unless its stamp exists, with
# its output in logs/<dep>.log; on failure shows the log's end and stops.
dep() {
  local name=$1 pkg=$2
  # One build of a dependency at a time, should two runs share the cache;
  # the second finds the stamp of the first.
  exec {lock}>"$BLD/$name.lock"
  flock "$lock"
  if [ -f "$STAMPS/$name" ]; then
    exec {lock}>&-
    log "$name: cached ($(cat "$STAMPS/$name"))"
    return
  fi
  local dir t0
  dir=$(source_of "$pkg")
  t0=$(date +%s)
  log "$name: building $(cat "$dir/.debian-version") (log: $LOGS/$name.log)"
  rm -rf "${BLD:?}/$name"
  mkdir -p "$BLD/$name"
  # Not inside an `if`: there bash would ignore set -e in the subshell too,
  # and a failed step would go unnoticed.
  local rc=0
  set +e
  ( set -euo pipefail; cd "$BLD/$name"; "build_$name" "$dir" ) >"$LOGS/$name.log" 2>&1 </dev/null
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    log "$name: FAILED after $(( $(date +%s) - t0 )) s; end of $LOGS/$name.log:"
    tail -40 "$LOGS/$name.log" >&2
    exit 1
  fi
  echo "$pkg $(cat "$dir/.debian-version")" >"$STAMPS/$name"
  exec {lock}>&-
  rm -rf "${BLD:?}/$name"
  log "$name: done in $(( $(date +%s) - t0 )) s"
}

CMAKE_CROSS=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)
cmake_dep() {  # cmake_dep SOURCE_DIR [cmake options...]: configure, build, install
  local src=$1; shift
  cmake -S "$src" -B . "${CMAKE_CROSS[@]}" "$@"
  "${NICE[@]}" cmake --build . -j "$JOBS"
  cmake --install .
}

# ---------------------------------------------------------------- dependencies
# Each build_<dep> runs in an empty build folder with the source folder as $1.

build_geos() {
  cmake_dep "$1" -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DBUILD_DOCUMENTATION=OFF -DBUILD_GEOSOP=OFF
}

CC_X=$HOST-gcc-posix
CXX_X=$HOST-g++-posix
AR_X=$HOST-gcc-ar-posix

build_libdeflate() {  # plain Makefile (CMake came with 1.15)
  cp -a "$1/." .
  "${NICE[@]}" make -j "$JOBS" CC="$CC_X" AR="$AR_X" libdeflatestatic.lib
  install -m644 libdeflatestatic.lib "$PREFIX/lib/libdeflate.a"
  install -m644 libdeflate.h "$PREFIX/include/"
}

build_libpng() {
  cmake_dep "$1" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
}

build_freetype() {
  # Only MuPDF's fonts go through FreeType: no compressed or colour fonts.
  cmake_dep "$1" -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
}

build_harfbuzz() {
  cmake_dep "$1" -DHB_HAVE_FREETYPE=OFF -DHB_BUILD_SUBSET=OFF -DHB_BUILD_UTILS=OFF -DHB_HAVE_GLIB=OFF \
    -DHB_HAVE_ICU=OFF -DHB_HAVE_GOBJECT=OFF -DHB_HAVE_INTROSPECTION=OFF
  # MuPDF includes the FreeType glue's header but calls none of it (it has
  # its own font functions): the header alone, not a second build of the
  # library (one translation unit of 40 minutes on a busy machine).
  install -m644 "$1/src/hb-ft.h" "$PREFIX/include/harfbuzz/"
}

build_openjpeg() {
  cmake_dep "$1" -DBUILD_CODEC=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DBUILD_DOC=OFF
}

build_libjpeg() {
  # The SIMD parts need nasm and make no difference to decoded pixels.
  cmake_dep "$1" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_TESTS=OFF
}

build_jbig2dec() {
  # The library part of the sources (not the command-line decoder). Its
  # Windows configuration header is written for MSVC, which spells inline
  # as __inline: keep the keyword.
  local f objs=()
  for f in "$1"/jbig2*.c; do
    case "$(basename "$f")" in jbig2dec.c|jbig2_image_png.c) continue ;; esac
    "${NICE[@]}" "$CC_X" -O2 -Dinline=inline -c "$f" -o "$(basename "${f%.c}").o"
    objs+=("$(basename "${f%.c}").o")
  done
  "$AR_X" rcs "$PREFIX/lib/libjbig2dec.a" "${objs[@]}"
  install -m644 "$1/jbig2.h" "$PREFIX/include/"
}

build_mupdf() {
  # MuPDF's own Makefile with its cross target, the libraries above in place of
  # its third-party folder. As in Debian's build: no colour management
  # (FZ_ENABLE_ICC=0). Left out: JavaScript (never enabled by the engine) and
  # the reflowable formats, whose HTML parser has no source (gumbo-stub/).
  local src=$1 out=$PWD/out
  local flags="-O2 -DFZ_ENABLE_ICC=0 -DFZ_ENABLE_JS=0 -DFZ_ENABLE_HTML=0 -DFZ_ENABLE_EPUB=0"
  flags+=" -DFZ_ENABLE_FB2=0 -DFZ_ENABLE_MOBI=0 -DFZ_ENABLE_XHTML=0 -DFZ_ENABLE_OFFICE=0"
  "${NICE[@]}" make -C "$src" -j "$JOBS" OUT="$out" OS=mingw64-cross build=release verbose=yes \
    CC="$CC_X" CXX="$CXX_X" LD="$CC_X" AR="$AR_X" \
    USE_SYSTEM_LIBS=yes USE_SYSTEM_LCMS2=yes USE_SYSTEM_MUJS=yes USE_SYSTEM_GUMBO=yes HAVE_OBJCOPY=yes \
    SYS_FREETYPE_CFLAGS="-I$PREFIX/include/freetype2" SYS_HARFBUZZ_CFLAGS="-I$PREFIX/include/harfbuzz" \
    SYS_LIBJPEG_CFLAGS="-I$PREFIX/include" SYS_JBIG2DEC_CFLAGS="-I$PREFIX/include" \
    SYS_OPENJPEG_CFLAGS="-I$PREFIX/include/openjpeg-2.5 -DOPJ_STATIC" SYS_ZLIB_CFLAGS= \
    SYS_GUMBO_CFLAGS="-I$ROOT/scripts/windows/gumbo-stub" SYS_LCMS2_CFLAGS= SYS_LCMS2_LIBS= \
    SYS_MUJS_CFLAGS= SYS_MUJS_LIBS= XCFLAGS="$flags" libs
  # The built-in fonts: the very objects of Debian's libmupdf.a (the Linux
  # engine's), turned from ELF into PE objects, so both builds draw text with
  # the same font bytes. Debian makes them from fonts-urw-base35 and the Noto,
  # Droid and Source Han packages; its source package has none of them.
  local linux_lib=/usr/lib/libmupdf.a
  [ -f "$linux_lib" ] || { echo "missing $linux_lib (package libmupdf-dev)"; exit 1; }
  mkdir -p fonts-elf fonts-pe
  local members
  members=$(ar t "$linux_lib" | grep -E '\.(cff|otf|ttf|ttc)\.o$')
  (cd fonts-elf && ar x "$linux_lib" $members)
  local f
  for f in fonts-elf/*.o; do
    $HOST-objcopy -I elf64-x86-64 -O pe-x86-64 -R .note.GNU-stack "$f" "fonts-pe/$(basename "$f")"
  done
  "$AR_X" rs "$out/libmupdf.a" fonts-pe/*.o
  install -m644 "$out/libmupdf.a" "$out/libmupdf-third.a" "$PREFIX/lib/"
  rm -rf "$PREFIX/include/mupdf"
  cp -a "$src/include/mupdf" "$PREFIX/include/"
}

build_opencv() {
  # core and imgproc only (the engine draws and analyses rasters; it reads and
  # writes no image files through OpenCV), no optional accelerators, plain
  # library names and folders instead of OpenCV's x64/mingw/ layout.
  cmake_dep "$1" -DBUILD_LIST=core,imgproc -DOPENCV_DLLVERSION= \
    -DOPENCV_LIB_INSTALL_PATH=lib -DOPENCV_3P_LIB_INSTALL_PATH=lib -DOPENCV_BIN_INSTALL_PATH=bin \
    -DOPENCV_INCLUDE_INSTALL_PATH=include/opencv4 -DOPENCV_CONFIG_INSTALL_PATH=lib/cmake/opencv4 \
    -DOPENCV_OTHER_INSTALL_PATH=share/opencv4 -DOPENCV_LICENSES_INSTALL_PATH=share/licenses/opencv4 \
    -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DBUILD_opencv_apps=OFF \
    -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_opencv_python2=OFF -DBUILD_ZLIB=OFF \
    -DBUILD_PROTOBUF=OFF -DWITH_PROTOBUF=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_OPENCL=OFF \
    -DWITH_LAPACK=OFF -DWITH_EIGEN=OFF -DWITH_OPENMP=OFF -DWITH_TBB=OFF -DWITH_ADE=OFF -DWITH_QUIRC=OFF \
    -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_WIN32UI=OFF -DWITH_DSHOW=OFF -DWITH_MSMF=OFF \
    -DWITH_DIRECTX=OFF -DWITH_VA=OFF -DWITH_VTK=OFF -DWITH_GTK=OFF -DWITH_QT=OFF -DWITH_1394=OFF \
    -DWITH_IMGCODEC_HDR=OFF -DWITH_IMGCODEC_SUNRASTER=OFF -DWITH_IMGCODEC_PXM=OFF -DWITH_IMGCODEC_PFM=OFF \
    -DWITH_JPEG=OFF -DWITH_PNG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_JASPER=OFF -DWITH_OPENJPEG=OFF \
    -DWITH_OPENEXR=OFF -DWITH_GDAL=OFF -DWITH_GDCM=OFF -DWITH_IMGCODEC_GIF=OFF \
    -DCV_TRACE=OFF -DENABLE_PRECOMPILED_HEADERS=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF
}

# The header-only libraries, as Debian installs them for the Linux build.
build_headers() {
  rm -rf "$PREFIX/include/nlohmann" "$PREFIX/include/eigen3"
  cp -a /usr/include/nlohmann "$PREFIX/include/"
  cp -a /usr/include/eigen3 "$PREFIX/include/"
}

build_icu() {
  cmake_dep "$ROOT/scripts/windows/icu" -DICU_SOURCE="$1"
}

# ---------------------------------------------------------------- the engine
build_engine() {
  local t0
  t0=$(date +%s)
  log "engine: configuring $BUILD_DIR"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DPLOTMILL_TESTS=OFF -DPLOTMILL_BENCH=OFF -DPLOTMILL_WINDOWS_PREFIX="$PREFIX" \
    ${CCACHE:+-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache} \
    >"$LOGS/engine.log" 2>&1 || { tail -30 "$LOGS/engine.log" >&2; exit 1; }
  log "engine: building (log: $LOGS/engine.log)"
  "${NICE[@]}" cmake --build "$BUILD_DIR" -j "$JOBS" --target plotmill >>"$LOGS/engine.log" 2>&1 ||
    { log "engine: FAILED; end of $LOGS/engine.log:"; tail -40 "$LOGS/engine.log" >&2; exit 1; }
  log "engine: $BUILD_DIR/plotmill.exe in $(( $(date +%s) - t0 )) s"
}

# Like dep, for the header copies (their versions: the installed packages).
headers_dep() {
  local v
  v="nlohmann-json3-dev $(dpkg-query -W -f='${Version}' nlohmann-json3-dev) libeigen3-dev $(dpkg-query -W -f='${Version}' libeigen3-dev)"
  if [ "$(cat "$STAMPS/headers" 2>/dev/null)" != "$v" ]; then
    build_headers
    echo "$v" >"$STAMPS/headers"
    log "headers: copied ($v)"
  fi
}

main() {
  local t0
  t0=$(date +%s)
  install_host_tools
  # Order: each after what it links (libpng needs zlib from the mingw sysroot).
  dep libdeflate libdeflate
  dep libpng libpng1.6
  dep freetype freetype
  dep harfbuzz harfbuzz
  dep openjpeg openjpeg2
  dep libjpeg libjpeg-turbo
  dep jbig2dec jbig2dec
  dep mupdf mupdf
  dep geos geos
  dep opencv opencv
  dep icu icu
  headers_dep
  log "dependencies ready in $PREFIX"
  [ $DEPS_ONLY = 1 ] || build_engine
  log "total $(( $(date +%s) - t0 )) s"
}

# Sourcing the script (for one dependency at a time) defines the functions only.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main
fi
