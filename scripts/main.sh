#!/usr/bin/env bash
# The main job: set up the machine, build the image around the bundled sample
# payload and show its layout.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset image >/dev/null
cmake --build --preset image
python3 image/show_layout.py build/image/image/orvik-sample.img
