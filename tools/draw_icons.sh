#!/usr/bin/env bash
# Draws the application icon at each size the desktop asks for, from the same shapes, so that
# no size is a blown-up copy of another: res/icons/kelmo_isp-SIZE.png.
set -euo pipefail
cd "$(dirname "$0")/.."
for S in 48 64 128 256; do
  f() { awk -v s="$S" -v x="$1" 'BEGIN { printf "%.1f", s * x }'; }
  # Small sizes get relatively heavier lines, so that the arrow still reads at 48 px.
  stroke=$(awk -v s="$S" 'BEGIN { w = s / 20; if (w < 3) w = 3; printf "%.1f", w }')
  convert -size "${S}x${S}" xc:none \
    -fill '#1f3b5c' -stroke '#0d1f33' -strokewidth "$(f 0.02)" \
    -draw "roundrectangle $(f 0.16),$(f 0.06) $(f 0.84),$(f 0.94) $(f 0.10),$(f 0.10)" \
    -fill '#d8ecff' -stroke none \
    -draw "roundrectangle $(f 0.25),$(f 0.14) $(f 0.75),$(f 0.52) $(f 0.04),$(f 0.04)" \
    -fill '#1f8f4e' \
    -draw "polygon $(f 0.50),$(f 0.18) $(f 0.65),$(f 0.34) $(f 0.56),$(f 0.34) $(f 0.56),$(f 0.48) $(f 0.44),$(f 0.48) $(f 0.44),$(f 0.34) $(f 0.35),$(f 0.34)" \
    -fill '#f2b134' \
    -draw "circle $(f 0.36),$(f 0.68) $(f 0.42),$(f 0.68)" \
    -draw "circle $(f 0.64),$(f 0.68) $(f 0.70),$(f 0.68)" \
    -stroke '#9fb3c8' -strokewidth "$stroke" -fill none \
    -draw "line $(f 0.40),$(f 0.84) $(f 0.60),$(f 0.84)" \
    "res/icons/kelmo_isp-$S.png"
done
echo "icons: res/icons/kelmo_isp-{48,64,128,256}.png"
