#!/usr/bin/env python3
"""The layer check on small trees: a clean one passes, and each planted
fault (an include up the layers, a common/ package including above the
base, a protocol including another, a platform file including a higher
layer, a task or thread without an owner, a co_await inside a conditional
expression) fails it with a line that names
the file."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent / 'scripts' / 'check_layers.py'

# Rank and layer of a core directory, the most specific prefix winning, as
# cmake/Layers.cmake sorts them. common/legacy stands for a package below
# common/ that a layer map places above the base.
LAYERS = [('common', 0, 'base'), ('adapter', 2, 'adapter'), ('protocol/beta/options', 1, 'config'),
          ('transport', 3, 'transport'), ('protocol/alpha/wire', 3, 'transport'),
          ('protocol/beta/wire', 3, 'transport'), ('common/legacy', 4, 'components'), ('protocol', 4, 'components'),
          ('kellu', 5, 'core')]

# A tree that keeps every rule: each layer includes only itself and below,
# common/ includes only the base but for its own package, the protocols meet through the adapter layer and one protocol's
# component uses another's wire library, the platform uses the base (and
# includes a known higher header), and the task group's own file spawns
# detached.
CLEAN = {
    'core/common/result.h': '#pragma once\n',
    'core/common/network/task_group.cc': (
        '#include "core/common/network/task_group.h"\n'
        'void Spawn() { boost::asio::co_spawn(ex, Run(), boost::asio::detached); }\n'),
    'core/common/network/task_group.h': '#pragma once\n#include "core/common/result.h"\n',
    'core/adapter/inbound.h': '#pragma once\n#include "core/common/result.h"\n',
    'core/adapter/inbound_context.h': '#pragma once\n',
    'core/common/legacy/errors.h': '#pragma once\n',
    'core/common/legacy/sniffer.h': (
        '#pragma once\n#include "core/common/result.h"\n#include "core/common/legacy/errors.h"\n'),
    'core/transport/dialer/race.h': '#pragma once\n#include "core/adapter/inbound.h"\n',
    'core/protocol/alpha/inbound.h': (
        '#pragma once\n#include "core/adapter/inbound.h"\n#include "core/protocol/beta/wire/codec.h"\n'),
    'core/protocol/alpha/wire/frame.h': '#pragma once\n#include "core/common/result.h"\n',
    'core/protocol/alpha/inbound.cc': (
        '#include "core/protocol/alpha/inbound.h"\n'
        '#include "core/common/network/task_group.h"\n'
        '// Never boost::asio::detached, nor a thread.detach(): the group owns it.\n'
        '/* thread.detach();\n   is what this does not do */\n'
        'void Start() { tasks_.Spawn(ex, Run()); }\n'),
    # Awaiting a conditional's result is sound; awaiting inside a branch is not.
    'core/protocol/beta/outbound.h': (
        '#pragma once\n#include "core/common/result.h"\n'
        'Task<Error> Go() { Error e = ok ? Error{} : Made(); co_return co_await (e ? Fail(e) : Pass()); }\n'),
    'core/protocol/beta/options/beta.h': '#pragma once\n#include "core/common/result.h"\n',
    'core/protocol/beta/wire/codec.h': '#pragma once\n#include "core/adapter/inbound.h"\n',
    'core/kellu/kellu.cc': '#include "core/protocol/alpha/inbound.h"\n#include "core/transport/dialer/race.h"\n',
    'platform/tun.h': '#pragma once\n#include "core/common/result.h"\n',
    'platform/tun.cc': '#include "platform/tun.h"\n',
    'platform/wifi.h': '#pragma once\n#include "core/route/platform_monitors.h"\n',
    'helper/main.cc': '#include "core/kellu/kellu.h"\nint main() { worker.join(); }\n',
    'desktop/frontend/node_modules/lib/spawn.h': 'void f() { t.detach(); }\n',
}

# (name, file, text added to it, what the fault line says)
FAULTS = [
    ('include up the layers', 'core/common/result.h', '#include "core/adapter/inbound.h"\n',
     'core/common/result.h (base) includes core/adapter/inbound.h (adapter)'),
    ('include up from transport', 'core/transport/dialer/race.h', '#include "core/protocol/beta/outbound.h"\n',
     'core/transport/dialer/race.h (transport) includes core/protocol/beta/outbound.h'),
    # A package below common/ placed above the base still includes only the
    # base and itself, even from its own layer.
    ('common package includes its own layer', 'core/common/legacy/sniffer.h',
     '#include "core/protocol/beta/outbound.h"\n',
     'core/common/legacy/sniffer.h includes core/protocol/beta/outbound.h: common/ includes only the base layer'),
    ('common package includes the adapter', 'core/common/legacy/sniffer.h',
     '#include "core/adapter/inbound_context.h"\n',
     'core/common/legacy/sniffer.h includes core/adapter/inbound_context.h: common/ includes only the base layer'),
    ('common package includes another', 'core/common/legacy/sniffer.h', '#include "core/transport/dialer/race.h"\n',
     'core/common/legacy/sniffer.h includes core/transport/dialer/race.h'),
    ('protocol includes another', 'core/protocol/alpha/inbound.cc', '#include "core/protocol/beta/outbound.h"\n',
     'core/protocol/alpha/inbound.cc includes core/protocol/beta/outbound.h'),
    # Another protocol's wire/ is open to components only, its options/ to none.
    ('protocol includes another\'s records', 'core/protocol/alpha/inbound.cc',
     '#include "core/protocol/beta/options/beta.h"\n',
     'core/protocol/alpha/inbound.cc includes core/protocol/beta/options/beta.h'),
    ('wire includes another protocol\'s wire', 'core/protocol/beta/wire/codec.h',
     '#include "core/protocol/alpha/wire/frame.h"\n',
     'core/protocol/beta/wire/codec.h includes core/protocol/alpha/wire/frame.h'),
    # A known include excuses that one line only.
    ('other header of a known pair', 'platform/wifi.h', '#include "core/route/rule.h"\n',
     'platform/wifi.h includes core/route/rule.h'),
    ('platform includes a component', 'platform/tun.cc', '#include "core/protocol/alpha/inbound.h"\n',
     'platform/tun.cc includes core/protocol/alpha/inbound.h'),
    ('platform includes the desktop', 'platform/tun.h', '#include "desktop/src/lib/tray.h"\n',
     'platform/tun.h includes desktop/src/lib/tray.h'),
    ('detached spawn', 'core/protocol/alpha/inbound.cc',
     'void Go() { boost::asio::co_spawn(ex, Run(), boost::asio::detached); }\n', 'core/protocol/alpha/inbound.cc:7:'),
    ('detached spawn in a base header', 'core/common/result.h',
     'inline void Go() { co_spawn(ex, Run(), asio::detached); }\n', 'core/common/result.h:2:'),
    ('thread detached through a pointer', 'core/kellu/kellu.cc', 'void Stop() { thread_->detach(); }\n',
     'core/kellu/kellu.cc:3:'),
    ('detached thread in the helper', 'helper/main.cc', 'void Trim() { std::thread(Work).detach(); }\n',
     'helper/main.cc:3:'),
    ('co_await in a conditional branch', 'core/protocol/alpha/inbound.cc',
     'Task<Error> Fill() { Error e = busy ? Error{} : co_await Flush(); co_return e; }\n',
     'core/protocol/alpha/inbound.cc:7: co_await in a conditional expression'),
    ('co_await in the first branch across lines', 'core/kellu/kellu.cc',
     'Task<Error> Get() {\n  Error e = ready\n      ? co_await Take()\n      : Error{};\n  co_return e;\n}\n',
     'core/kellu/kellu.cc:5: co_await in a conditional expression'),
    ('detached thread in the platform', 'platform/tun.cc', 'void Close() { reader_ . detach ( ); }\n',
     'platform/tun.cc:2:'),
]


def write_tree(root, files):
    lines = []
    for path, text in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
        if path.startswith('core/'):
            below = path[len('core/'):]
            rank, layer = max(((len(prefix), rank, layer) for prefix, rank, layer in LAYERS
                               if below.startswith(prefix + '/')), default=(0, 4, 'components'))[1:]
            lines.append(f'{rank} {layer} {below}')
    (root / 'layers.txt').write_text('\n'.join(sorted(lines)) + '\n')


def run_check(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        write_tree(root, files)
        done = subprocess.run([sys.executable, str(SCRIPT), str(root / 'layers.txt'), str(root / 'core')],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run_check(CLEAN)
        self.assertEqual((code, out), (0, ''))

    def test_planted_fault_fails(self):
        for name, path, added, fault in FAULTS:
            with self.subTest(name):
                files = dict(CLEAN)
                files[path] = files[path] + added
                code, out = run_check(files)
                self.assertEqual(code, 1, out)
                self.assertIn(fault, out)
                # Only the planted line is reported.
                self.assertEqual(len(out.splitlines()), 2, out)


if __name__ == '__main__':
    unittest.main()
