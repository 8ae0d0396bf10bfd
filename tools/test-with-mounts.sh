#!/bin/bash
# Runs ctest in the current (build) folder, its arguments passed on, in a mount namespace of
# its own that holds what a desktop may have mounted: a tmpfs at a /media folder, a FAT stick
# served by fusefat, and a FUSE volume whose server is stopped. The machine's own mounts are
# left as they are. Needs root, fusefat and dosfstools (make deps).
#   cd build && ../tools/test-with-mounts.sh -j4
set -eu
if [ "${1:-}" != --in-namespace ]; then
    [ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
    for tool in unshare fusefat mkfs.vfat ctest; do
        command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
    done
    [ -d /media ] || { echo "no /media folder" >&2; exit 2; }
    exec unshare -m --propagation private "$0" --in-namespace "$@"
fi
shift

servers=()
stop_servers() {
    for pid in "${servers[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_servers EXIT

mounted() {
    for _ in $(seq 100); do
        grep -q " $1 " /proc/self/mountinfo && return 0
        sleep 0.1
    done
    echo "$1 did not mount" >&2
    return 1
}

# The mount points on a scratch tmpfs, so that nothing is made on the machine's own disk.
mount -t tmpfs corvina-media /media
mkdir /media/ram /media/stick /media/nas /media/.images
mount -t tmpfs corvina-ram /media/ram
for volume in stick nas; do
    mkfs.vfat -C "/media/.images/$volume.img" 8192 >/dev/null
    fusefat -f -o rw+ "/media/.images/$volume.img" "/media/$volume" >/dev/null 2>&1 &
    servers+=($!)
    mounted "/media/$volume"
    ls "/media/$volume" >/dev/null
done
# The server of the second stops answering: every look below /media/nas now waits.
kill -STOP "${servers[1]}"
grep ' /media' /proc/self/mountinfo

QT_QPA_PLATFORM=offscreen ctest "$@"
