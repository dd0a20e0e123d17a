#!/usr/bin/env bash
# Draws updater_helper.ico, the updater's Windows icon: a rounded blue square with a white arrow
# pointing down onto a bar. Drawn once large and scaled down, so the small sizes stay smooth;
# 8 bits a channel, since Windows does not read 16-bit images inside an icon. Needs ImageMagick 6.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 1024x1024 xc:none \
    -fill '#1e63c8' -draw 'roundrectangle 24,24 999,999 200,200' \
    -fill white \
    -draw 'polygon 412,150 612,150 612,470 800,470 512,770 224,470 412,470' \
    -draw 'roundrectangle 224,830 800,920 45,45' \
    "$work/master.png"

images=()
for size in 256 48 32 16; do
    convert "$work/master.png" -filter Lanczos -resize "${size}x${size}" -depth 8 \
        "PNG32:$work/$size.png"
    images+=("$work/$size.png")
done
convert "${images[@]}" updater_helper.ico
