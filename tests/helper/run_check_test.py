#!/usr/bin/python3
"""The run command's check (`scripts/main_road.py --check`) on a build
tree: it passes only when the printed curl line's page came through the
gateway, and it takes the helper and the geo rule sets from the one build
it is given, refusing a build that lacks them."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAIN_ROAD = os.path.join(ROOT, "scripts", "main_road.py")
TEMPLATE = os.path.join(ROOT, "templates", "proxy.json")
BUILD_DIR = os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from peers import free_port  # noqa: E402


class RunCheckTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="run-check-")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def all_direct_template(self):
        """The shipped template, but every connection goes direct (names
        from /etc/hosts)."""
        with open(TEMPLATE) as f:
            t = json.load(f)
        t["route"]["final"] = "direct"
        t["dns"]["servers"].append({"type": "hosts", "tag": "hosts"})
        t["route"]["default_domain_resolver"] = "hosts"
        t["inbounds"][0]["listen_port"] = free_port()
        path = os.path.join(self.tmp, "direct.json")
        with open(path, "w") as f:
            json.dump(t, f)
        return path

    def build_without_geo(self):
        """A build tree with the helper and no geo rule sets."""
        build = os.path.join(self.tmp, "build")
        os.makedirs(os.path.join(build, "helper"))
        os.symlink(os.path.join(BUILD_DIR, "helper", "corvane-helper"),
                   os.path.join(build, "helper", "corvane-helper"))
        return build

    def test_check(self):
        cases = [
            ("the shipped template", BUILD_DIR, TEMPLATE, 0, "check passed: the page came through the gateway"),
            ("a road that bypasses the gateway", BUILD_DIR, self.all_direct_template(), 1,
             "the gateway's log shows no connection to localhost:"),
            ("a build without rule sets", self.build_without_geo(), TEMPLATE, 1, "is not a complete build: no "),
        ]
        for name, build, template, code, text in cases:
            with self.subTest(name):
                run = subprocess.run([sys.executable, MAIN_ROAD, "--check", "--build-dir", build, "--template",
                                      template, "--run-dir", os.path.join(self.tmp, "run")],
                                     capture_output=True, text=True, timeout=90)
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)
                self.assertIn(text, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
