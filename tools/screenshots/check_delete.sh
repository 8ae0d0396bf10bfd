#!/bin/sh
# Deletes the copies of identical pairs through the grid's keys on a real X
# server: select all but column 1, Delete, every question answered yes.
# Afterwards each pair keeps one file, the three others are in the trash of a
# private data folder, and the grid counts three deleted files.
# Usage: check_delete.sh SCAN_VIEW FOLDER SCREENSHOT (FOLDER made anew).
set -e
scan_view=$1
dir=$(realpath -m "$2")
shot=$3
rm -rf "$dir"
mkdir -p "$dir/home/.local/share" "$dir/tree/a" "$dir/tree/b"
for i in 1 2 3; do
  echo "the contents of file $i" > "$dir/tree/a/f$i.txt"
  cp -p "$dir/tree/a/f$i.txt" "$dir/tree/b/f$i.txt"
done
out=$(env HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config" \
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "$scan_view" --crc \
  --keys "Ctrl+B,Delete" --confirm yes --screenshot "$shot" "$dir/tree")
fail() { echo "check_delete: $1"; echo "$out"; exit 1; }
echo "$out" | grep -qx 'files_deleted: 3' || fail "the grid does not count 3 deleted files"
for i in 1 2 3; do
  n=0
  [ -f "$dir/tree/a/f$i.txt" ] && n=$((n + 1))
  [ -f "$dir/tree/b/f$i.txt" ] && n=$((n + 1))
  [ $n -eq 1 ] || fail "pair $i keeps $n files"
done
trashed=$(find "$dir/home/.local/share/Trash/files" -type f | wc -l)
[ "$trashed" -eq 3 ] || fail "$trashed files in the trash"
infos=$(find "$dir/home/.local/share/Trash/info" -name '*.trashinfo' | wc -l)
[ "$infos" -eq 3 ] || fail "$infos trash records"
echo "check_delete: 3 copies in the trash, one file of each pair in place"
