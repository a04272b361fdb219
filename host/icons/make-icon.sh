#!/usr/bin/env bash
# Draws the product mark and writes the PNG sizes and icon.ico (PNG-compressed entries 32, 16, 24, 48, 64, 256).
set -euo pipefail
cd "$(dirname "$0")"
convert -size 1024x1024 xc:none \
  -fill '#007bff' -draw 'roundrectangle 64,64 960,960 200,200' \
  -fill '#ffffff' -draw "path 'M 512 170 C 512 170 290 440 290 600 A 222 222 0 0 0 734 600 C 734 440 512 170 512 170 Z'" \
  -fill none -stroke '#007bff' -strokewidth 46 \
  -draw "path 'M 370 600 C 420 560 460 560 512 600 C 564 640 604 640 654 600'" \
  -draw "path 'M 400 690 C 440 660 480 660 512 690 C 544 720 584 720 624 690'" \
  -depth 8 /tmp/dropwave-mark.png
for s in 16 24 32 48 64 256; do
  convert /tmp/dropwave-mark.png -filter Lanczos -resize ${s}x${s} -strip -define png:exclude-chunks=date,time -depth 8 PNG32:icon-$s.png
done
python3 - <<'PY'
import struct
sizes = [32, 16, 24, 48, 64, 256]
blobs = [open(f"icon-{s}.png", "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(sizes))
offset = 6 + 16 * len(sizes)
for s, b in zip(sizes, blobs):
    d = 0 if s == 256 else s
    out += struct.pack("<BBBBHHII", d, d, 0, 0, 1, 32, len(b), offset)
    offset += len(b)
open("icon.ico", "wb").write(out + b"".join(blobs))
PY
