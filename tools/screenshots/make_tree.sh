#!/bin/sh
# Makes a small folder tree of duplicates for scan_view's screenshots: videos
# (H.264 and HEVC), a sound, pictures, text and other files, each with a copy.
# Usage: make_tree.sh FOLDER (made anew).
set -e
tree=$1
rm -rf "$tree"
mkdir -p "$tree/videos" "$tree/photos" "$tree/docs" "$tree/copy" "$tree/backup/photos"
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
ff -f lavfi -i testsrc=size=320x240:rate=10 -t 2 -c:v libx264 "$tree/videos/clip.mp4"
ff -f lavfi -i testsrc2=size=320x240:rate=10 -t 2 -c:v libx265 -x265-params log-level=error "$tree/videos/hevc.mp4"
ff -f lavfi -i mandelbrot=size=200x150 -frames:v 1 "$tree/photos/mandel.jpg"
ff -f lavfi -i testsrc=size=200x150 -frames:v 1 "$tree/photos/test.png"
ff -f lavfi -i sine=f=440:d=2 -ac 2 -b:a 128k "$tree/docs/tone.mp3"
i=1
while [ $i -le 30 ]; do echo "line $i of the notes: some text to preview"; i=$((i + 1)); done > "$tree/docs/notes.txt"
printf 'binary\000\001\002' > "$tree/docs/data.bin"
cp "$tree"/photos/* "$tree/backup/photos/"
cp "$tree"/videos/* "$tree"/docs/* "$tree/copy/"
cp "$tree/docs/notes.txt" "$tree/backup/notes-old.txt"
