#!/bin/sh
# Installs whichever of the named Debian packages are missing, so that a
# second run starts at once. Through sudo when not root. The names are
# Debian 12's; README.md gives other distributions' for the build's own.
#   tools/deps.sh build|gif|test|... [more packages]
set -eu

build="g++ cmake make pkg-config liballegro4-dev liballeggl4-dev libgl-dev libglu1-mesa-dev libjpeg62-turbo-dev libpng-dev liblcms2-dev libseccomp-dev"
test="$build python3-pil libx11-dev libxtst-dev libgtest-dev libtiff-dev valgrind python3 xvfb xauth libgl1-mesa-dri libglx-mesa0 apitrace xdotool mandoc lintian dpkg-dev file python3-matplotlib devscripts"
# What run.sh needs to make its GIF without a display, and no more.
gif="$build libx11-dev libxtst-dev xvfb xauth libgl1-mesa-dri libglx-mesa0 imagemagick"

packages=""
for want in "$@"; do
    case $want in
        build) packages="$packages $build" ;;
        gif) packages="$packages $gif" ;;
        test) packages="$packages $test" ;;
        *) packages="$packages $want" ;;
    esac
done

missing() {
    missing=""
    for p in $packages; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -n "$missing" ]
}
missing || exit 0

# Scripts run side by side (CI's steps) install one at a time, and each
# then installs only what the one before it did not.
exec 9>"${TMPDIR:-/tmp}/cuboide-deps-$(id -u).lock"
flock 9
missing || exit 0

echo "Installing:$missing" >&2
as_root=""
[ "$(id -u)" -eq 0 ] || as_root=sudo
$as_root apt-get update -qq
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends $missing >&2
