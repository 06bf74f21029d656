#!/usr/bin/env python3
"""Checks how the sources depend on each other and own their tasks.

Reads the layer map CMake writes (one "<rank> <layer> <path below core/>"
line per file, rank 0 lowest) and the sources of the tree around core/
(core/, helper/, platform/, desktop/), and fails when
  - a core file includes a header of a higher layer (cmake/Layers.cmake);
  - a protocol includes another protocol: core/protocol/<a>/ shares code
    with core/protocol/<b>/ only through a lower layer. <b>'s wire/ folder
    is such a layer (a protocol library, as transport/dialer/ is), so <a>'s
    components may use it: the mixed inbound serves with the SOCKS and HTTP
    servers, the direct outbound opens the TUN ICMP relay. <b>'s
    components and options stay <b>'s own, and a wire/ or options/ folder
    includes no other protocol, so each protocol library stands alone;
  - a file under core/common/ includes a core header outside the base
    layer, other than one of its own package (core/common/<package>/):
    common/ is the base every layer builds on, so nothing in it points up;
  - a platform file includes a core header above the base layer, or a
    header of the helper or the desktop client;
  - a task or thread is left without an owner: asio::detached and
    .detach() appear only in the task group's own files, which count every
    task and hand over the threads that cannot be joined where they end;
  - a co_await sits in a branch of a conditional expression: GCC 12
    destroys the awaited value twice there, so a shared error sentinel
    loses a reference each time and is freed under its other holders.
The includes listed under KNOWN_PLATFORM_INCLUDES predate the platform rule;
each names one include line, so a new one fails. common/ has no such list:
every package below it is base code.
"""
import os
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
DETACHED = re.compile(r'\basio\s*::\s*detached\b|(\.|->)\s*detach\s*\(\s*\)')
# `? co_await` or `? a : co_await`, within one statement.
AWAIT_IN_CONDITIONAL = re.compile(r'\?\s*co_await\b|\?[^;?]*?:\s*co_await\b')
LINE_COMMENT = re.compile(r'//.*$', re.M)
BLOCK_COMMENT = re.compile(r'/\*.*?\*/', re.S)

SOURCE_ROOTS = ('core', 'helper', 'platform', 'desktop')
SKIPPED_DIRS = {'node_modules', '.git'}
TASK_GROUP_FILES = {'core/common/network/task_group.h', 'core/common/network/task_group.cc'}
BASE_RANK = 0

# (including file, included header), both relative to the tree's root.
KNOWN_PLATFORM_INCLUDES = {
    ('platform/wifi.h', 'core/route/platform_monitors.h'),
    ('platform/power.h', 'core/route/platform_monitors.h'),
    ('platform/desktop/web_window.h', 'desktop/src/lib/app_config.h'),
    ('platform/desktop/web_window.h', 'desktop/src/lib/asset_store.h'),
    ('platform/desktop/web_window.h', 'desktop/src/lib/bridge.h'),
    ('platform/desktop/tray_gtk.h', 'desktop/src/lib/tray.h'),
}


def sources(root):
    """The .cc and .h files below the source roots, relative to `root`."""
    for top in SOURCE_ROOTS:
        if not (root / top).is_dir():
            continue
        for dirpath, dirnames, filenames in os.walk(root / top):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS and not d.startswith('build'))
            for name in sorted(filenames):
                if name.endswith(('.cc', '.h')):
                    yield (Path(dirpath) / name).relative_to(root).as_posix()


def code_of(text):
    """`text` without its comments, which may name what they forbid."""
    # A block comment keeps its line breaks, so line numbers stay right.
    return LINE_COMMENT.sub('', BLOCK_COMMENT.sub(lambda m: '\n' * m.group(0).count('\n'), text))


def common_package_of(path):
    """'core/common/<package>/' for a file in a package below common/, else None."""
    parts = path.split('/')
    return '/'.join(parts[:3]) + '/' if len(parts) > 3 and parts[:2] == ['core', 'common'] else None


def protocol_of(path):
    """The protocol of a file below core/protocol/ and its folder there:
    'wire', 'options' or '' (its components); (None, '') elsewhere."""
    parts = path.split('/')
    if len(parts) <= 3 or parts[0] != 'core' or parts[1] != 'protocol':
        return None, ''
    folder = parts[3] if len(parts) > 4 and parts[3] in ('wire', 'options') else ''
    return parts[2], folder


def check(map_file, core_dir):
    """The faults of the tree whose core/ is `core_dir`, one line each."""
    layers = {}
    for line in Path(map_file).read_text().splitlines():
        rank, layer, path = line.split(' ', 2)
        layers['core/' + path] = (int(rank), layer)
    root = Path(core_dir).resolve().parent
    faults = []
    for path in sources(root):
        text = (root / path).read_text(errors='replace')
        includes = INCLUDE.findall(text)
        if path in layers:
            rank, layer = layers[path]
            for target in includes:
                if not target.startswith('core/'):
                    continue
                target_rank, target_layer = layers.get(target, (-1, ''))
                if target_rank > rank:
                    faults.append(f'{path} ({layer}) includes {target} ({target_layer}): it points up the layers')
        if path.startswith('core/common/'):
            package = common_package_of(path)
            rank = layers.get(path, (BASE_RANK,))[0]
            for target in includes:
                target_rank = layers.get(target, (-1,))[0]
                # An include above the file's own layer is reported as pointing up.
                if (not target.startswith('core/') or target_rank == BASE_RANK or target_rank > rank
                        or (package and target.startswith(package))):
                    continue
                faults.append(f'{path} includes {target}: common/ includes only the base layer')
        protocol, folder = protocol_of(path)
        if protocol:
            for target in includes:
                other, other_folder = protocol_of(target)
                if not other or other == protocol or (folder == '' and other_folder == 'wire'):
                    continue
                faults.append(f'{path} includes {target}: a protocol includes another protocol')
        if path.startswith('platform/'):
            for target in includes:
                if target.startswith('platform/') or (path, target) in KNOWN_PLATFORM_INCLUDES:
                    continue
                top = target.split('/', 1)[0]
                if top in ('helper', 'desktop') or (top == 'core' and layers.get(target, (-1,))[0] != BASE_RANK):
                    faults.append(f'{path} includes {target}: platform code includes only the base layer')
        code = code_of(text)
        for match in AWAIT_IN_CONDITIONAL.finditer(code):
            number = code.count('\n', 0, match.start()) + 1
            faults.append(f'{path}:{number}: co_await in a conditional expression; write plain if/else')
        if path not in TASK_GROUP_FILES:
            for number, line in enumerate(code_of(text).splitlines(), 1):
                if DETACHED.search(line):
                    faults.append(f'{path}:{number}: a task or thread without an owner; spawn it in a task group')
    return faults


def main(map_file, core_dir):
    faults = check(map_file, core_dir)
    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} faults; see scripts/check_layers.py and cmake/Layers.cmake')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
