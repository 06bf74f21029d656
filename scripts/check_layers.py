#!/usr/bin/env python3
"""Fails when a core file includes a header of a higher layer.

Reads the layer map CMake writes (one "<rank> <layer> <path below core/>"
line per file, rank 0 lowest) and the includes of every file in it.
"""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"core/([^"]+)"', re.M)


def main(map_file, core_dir):
    layers = {}
    for line in Path(map_file).read_text().splitlines():
        rank, layer, path = line.split(' ', 2)
        layers[path] = (int(rank), layer)
    faults = []
    for path, (rank, layer) in sorted(layers.items()):
        text = (Path(core_dir) / path).read_text(errors='replace')
        for target in INCLUDE.findall(text):
            target_rank, target_layer = layers.get(target, (-1, ''))
            if target_rank > rank:
                faults.append(f'core/{path} ({layer}) includes core/{target} ({target_layer})')
    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} includes point up the layers; see cmake/Layers.cmake')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
