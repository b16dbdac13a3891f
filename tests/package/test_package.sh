#!/usr/bin/env bash
# The Debian package on this machine (as root): build it, install it with dpkg -i, check what
# it put where, verify the systemd unit, run the installed kavro-server as the unit runs it
# (its user, /var/lib/kavro, notify socket, watchdog, journal) without systemd as PID 1,
# then purge it and check that nothing is left.
set -euo pipefail
cd "$(dirname "$0")/../.."
deb=$(bash scripts/package.sh | tail -1)
echo "package: $deb"
dpkg-deb --field "$deb" Depends
dpkg -i "$deb"

getent passwd kavro >/dev/null
[ "$(stat -c %U /var/lib/kavro)" = kavro ]
for f in /usr/lib/kavro/kavro-server /usr/lib/kavro/kavro /usr/lib/kavro/KAVRO.GpuProbe \
         /usr/lib/kavro/libkavro_audio.so /usr/lib/kavro/console/index.html /usr/bin/kavro-server /usr/bin/kavro \
         /lib/systemd/system/kavro-server.service /usr/share/applications/kavro.desktop \
         /usr/share/doc/kavro/copyright /usr/share/doc/kavro/api.md /usr/share/doc/kavro/settings.md; do
  [ -e "$f" ] || { echo "missing: $f"; exit 1; }
done
[ ! -e /usr/lib/kavro/s2 ]  # no stand-in engine in the package
systemd-analyze verify /lib/systemd/system/kavro-server.service
desktop-file-validate /usr/share/applications/kavro.desktop 2>/dev/null || true
python3 tests/integration/supervised.py /usr/lib/kavro/kavro-server --home /var/lib/kavro --user kavro

dpkg --purge kavro
! getent passwd kavro >/dev/null
[ ! -e /var/lib/kavro ] && [ ! -e /usr/lib/kavro ]
echo "package: installed, ran under the unit's terms, purged"
