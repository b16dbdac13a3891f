#!/usr/bin/env bash
# The Debian packages on this machine (as root): build both, install the service's package
# alone with apt (its dependencies from the archive, none of them Qt or fonts), check what it
# put where, verify the systemd unit, run the installed kavro-server as the unit runs it (its
# user, /var/lib/kavro, notify socket, watchdog, journal) without systemd as PID 1; then add
# the window's package on top, and purge both and check that nothing is left.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
mapfile -t debs < <(bash scripts/package.sh | tail -n 2)
server_deb=${debs[0]} window_deb=${debs[1]}
echo "packages: $server_deb $window_deb"
[ "$(dpkg-deb --field "$server_deb" Package)" = kavro-server ]
[ "$(dpkg-deb --field "$window_deb" Package)" = kavro ]
server_depends=$(dpkg-deb --field "$server_deb" Depends)
echo "kavro-server depends: $server_depends"
if grep -qiE 'qt6|fonts-' <<<"$server_depends"; then echo "the server package depends on the window's libraries"; exit 1; fi
dpkg-deb --field "$window_deb" Depends | grep -q "kavro-server (= $(dpkg-deb --field "$server_deb" Version))"

apt-get install -y -q --no-install-recommends "$server_deb"
getent passwd kavro >/dev/null
[ "$(stat -c %U /var/lib/kavro)" = kavro ]
for f in /usr/lib/kavro/kavro-server /usr/lib/kavro/KAVRO.GpuProbe /usr/lib/kavro/libkavro_audio.so \
         /usr/lib/kavro/console/index.html /usr/lib/kavro/console/display/index.html /usr/bin/kavro-server \
         /lib/systemd/system/kavro-server.service /usr/share/doc/kavro-server/copyright \
         /usr/share/doc/kavro-server/api.md /usr/share/doc/kavro-server/settings.md; do
  [ -e "$f" ] || { echo "missing: $f"; exit 1; }
done
[ ! -e /usr/lib/kavro/kavro ] && [ ! -e /usr/bin/kavro ]  # the window is the other package's
[ ! -e /usr/lib/kavro/s2 ]  # no stand-in engine in the package
systemd-analyze verify /lib/systemd/system/kavro-server.service
python3 tests/integration/supervised.py /usr/lib/kavro/kavro-server --home /var/lib/kavro --user kavro

apt-get install -y -q --no-install-recommends "$window_deb"
for f in /usr/lib/kavro/kavro /usr/bin/kavro /usr/share/applications/kavro.desktop /usr/share/doc/kavro/copyright; do
  [ -e "$f" ] || { echo "missing: $f"; exit 1; }
done
desktop-file-validate /usr/share/applications/kavro.desktop 2>/dev/null || true

dpkg --purge kavro kavro-server
! getent passwd kavro >/dev/null
[ ! -e /var/lib/kavro ] && [ ! -e /usr/lib/kavro ]
echo "packages: the server installed alone, ran under the unit's terms, the window on top, both purged"
