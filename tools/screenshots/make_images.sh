#!/bin/sh
# Makes 200 pictures for scan_view's thumbnail check: 100 frames of a test
# pattern as JPEG and PNG, each with a copy in a second folder.
# Usage: make_images.sh FOLDER (made anew).
set -e
dir=$1
rm -rf "$dir"
mkdir -p "$dir/a"
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
ff -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 "$dir/a/frame%03d.jpg"
ff -f lavfi -i mandelbrot=size=240x320:rate=25 -frames:v 50 "$dir/a/fractal%03d.png"
cp -r "$dir/a" "$dir/b"
