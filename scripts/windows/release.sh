#!/usr/bin/env bash
# Packs the Windows engine for release (make release-windows):
#   build-windows/plotmill-<version>-windows-x64.zip
#     plotmill.exe
#     README.txt           running it, what it links, where the sources are
#     licenses/<part>/...  the licence texts of everything linked into it,
#                          taken from the Debian packages it was built from
# Needs build-windows/plotmill.exe and the source folders of
# scripts/windows/build.sh's cache.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CACHE=${PLOTMILL_WINDOWS_CACHE:-/var/cache/plotmill-windows}
SRC=$CACHE/src
EXE=$ROOT/build-windows/plotmill.exe
VERSION=$(sed -n 's/^project(plotmill VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
NAME=plotmill-$VERSION-windows-x64
STAGE=$ROOT/build-windows/$NAME
ZIP=$ROOT/build-windows/$NAME.zip

[ -f "$EXE" ] || { echo "no $EXE: run make windows" >&2; exit 1; }
rm -rf "$STAGE" "$ZIP"
mkdir -p "$STAGE/licenses"
cp "$EXE" "$STAGE/"

version_of() { cat "$SRC/$1/.debian-version"; }
# lic PART SOURCE_PACKAGE FILE... : licence files of a source package (paths
# inside it), with its Debian copyright file.
lic() {
  local part=$1 pkg=$2 f
  shift 2
  mkdir -p "$STAGE/licenses/$part"
  for f in "$@"; do cp "$SRC/$pkg/$f" "$STAGE/licenses/$part/"; done
  cp "$SRC/$pkg/debian/copyright" "$STAGE/licenses/$part/debian-copyright"
}
# doc PART BINARY_PACKAGE: the copyright file of an installed Debian package.
doc() {
  mkdir -p "$STAGE/licenses/$1"
  cp "/usr/share/doc/$2/copyright" "$STAGE/licenses/$1/debian-copyright"
}

lic mupdf mupdf COPYING
mkdir -p "$STAGE/licenses/mupdf-fonts"
for f in urw/OFL.txt noto/COPYING droid/NOTICE han/LICENSE.txt sil/OFL.txt; do
  cp "$SRC/mupdf/resources/fonts/$f" "$STAGE/licenses/mupdf-fonts/$(dirname "$f")-$(basename "$f")"
done
lic geos geos COPYING
lic opencv opencv LICENSE COPYRIGHT
lic icu icu LICENSE
lic freetype freetype LICENSE.TXT docs/FTL.TXT docs/GPLv2.TXT
lic harfbuzz harfbuzz COPYING
lic libpng libpng1.6 LICENSE
lic libjpeg-turbo libjpeg-turbo LICENSE.md
lic openjpeg openjpeg2 LICENSE
lic jbig2dec jbig2dec COPYING LICENSE
lic libdeflate libdeflate COPYING
doc zlib libz-mingw-w64-dev
doc mingw-w64-runtime mingw-w64-x86-64-dev
doc gcc-runtime gcc-mingw-w64-base
doc nlohmann-json nlohmann-json3-dev
doc eigen libeigen3-dev

zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
gcc_version=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)
mingw_version=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)
sed 's/$/\r/' >"$STAGE/README.txt" <<TXT
plotmill $VERSION for Windows x64
================================

plotmill.exe converts PDF drawings into DXF files. It is the engine of a
desktop application and has no window: the application starts it once per
job and reads one message per line from its standard output.

    plotmill.exe version
    plotmill.exe info <drawing.pdf>
    plotmill.exe convert <config.json | inline JSON>

Exit codes: 0 success, 1 failure (an ERROR message says why), 2 usage,
3 the PDF needs a password that was not given or not accepted.
File names may be given in any script (they are read as UTF-8 in JSON and
as Unicode on the command line); paths longer than 260 characters work
where long paths are enabled in Windows.

The executable runs on Windows 10 and 11 (x64) and needs nothing installed
beside it: every library is linked in.

Libraries linked in (Debian 12 source package versions)
-------------------------------------------------------
  MuPDF $(version_of mupdf)        GNU AGPL 3.0 (licenses/mupdf)
    with its built-in fonts: URW base 35, Noto, Droid Sans Fallback,
    Source Han Serif, Charis SIL (licenses/mupdf-fonts)
  GEOS $(version_of geos)                LGPL 2.1
  OpenCV (core, imgproc) $(version_of opencv)   Apache 2.0
  ICU (common, regular expressions) $(version_of icu)   Unicode licence
  FreeType $(version_of freetype)   FreeType licence (FTL)
  HarfBuzz $(version_of harfbuzz)     MIT-style
  libpng $(version_of libpng1.6)       libpng licence
  libjpeg-turbo $(version_of libjpeg-turbo)     IJG and BSD-style
  OpenJPEG $(version_of openjpeg2)       BSD 2-clause
  jbig2dec $(version_of jbig2dec)             GNU AGPL 3.0
  libdeflate $(version_of libdeflate)             MIT
  zlib (Debian libz-mingw-w64 $zlib_version)   zlib licence
  nlohmann-json, Eigen (headers)     MIT, MPL 2.0
  GCC runtime and libstdc++ ($gcc_version), mingw-w64 runtime ($mingw_version):
    GPL 3 with the GCC runtime library exception; mingw-w64's licences

Because MuPDF and jbig2dec are under the GNU Affero General Public License
3.0, so is this executable as a whole: you may have its complete source, the
engine's and the Debian source packages named above, on request from whoever
gave you this archive. The licence texts are in licenses/.
TXT

(cd "$ROOT/build-windows" && zip -q -r -9 "$ZIP" "$NAME")
echo "$ZIP ($(du -h "$ZIP" | cut -f1))"
