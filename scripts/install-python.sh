#!/usr/bin/env bash
# Installs the Python module partdet for Debian's python3 (/usr/bin/python3):
# the Debian packages the build needs (scripts/install-deps.sh: python3-dev,
# pybind11-dev, python3-numpy among them), the module built in build/, and
# the package with the shipped models copied into the interpreter's
# site folder for local packages (/usr/local/lib/python3.X/dist-packages),
# through sudo when not run as root. Then `python3 -c "import partdet"`
# works from any folder.
# Environment: PARTDET_PYTHON (default /usr/bin/python3) the interpreter,
# PARTDET_SITE the folder to install into (default its /usr/local site
# folder), BUILD_DIR (default build), JOBS (default 4) for the build.
set -euo pipefail
cd "$(dirname "$0")/.."
python="${PARTDET_PYTHON:-/usr/bin/python3}"
build="${BUILD_DIR:-build}"
jobs="${JOBS:-4}"

bash scripts/install-deps.sh
if [ ! -x "$python" ]; then
    echo "install-python: no interpreter $python (set PARTDET_PYTHON)" >&2
    exit 1
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPARTDET_PYTHON="$python" >/dev/null
cmake --build "$build" -j"$jobs" --target _partdet
package="$build/python/partdet"
if ! ls "$package"/_partdet*.so >/dev/null 2>&1; then
    echo "install-python: the module was not built (see the cmake messages above)" >&2
    exit 1
fi

site="${PARTDET_SITE:-$("$python" -c 'import site; print(next((p for p in site.getsitepackages() if p.startswith("/usr/local/")), site.getsitepackages()[0]))')}"
SUDO=""
if [ "$(id -u)" -ne 0 ] && [ ! -w "$(dirname "$site")" ]; then SUDO="sudo"; fi
dest="$site/partdet"
# Put together beside the old copy and swapped in whole.
$SUDO rm -rf "$dest.new"
$SUDO mkdir -p "$dest.new/models"
$SUDO cp "$package"/*.py "$package"/_partdet*.so "$dest.new/"
$SUDO cp models/*.card models/*.txt "$dest.new/models/"
$SUDO rm -rf "$dest"
$SUDO mv "$dest.new" "$dest"

# The installed module, imported from elsewhere than the project.
(cd / && "$python" -c "import partdet; m = partdet.Model.shipped('uiuc-car'); print('install-python: partdet installed in $dest (model uiuc-car: %d views, %d parts)' % (m.views, m.parts))")
