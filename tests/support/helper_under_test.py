"""What the helper's black-box tests drive: the built helper, the shipped
templates and geo rule sets, and the protocol files, as CTest's environment
names them or else from the source tree."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HELPER = os.environ.get("CORVANE_HELPER_BIN", "corvane-helper")
TEMPLATES = os.environ.get("CORVANE_TEMPLATES", os.path.join(ROOT, "templates"))
PROTO_DIR = os.environ.get("CORVANE_TAMRIK_PROTO_DIR", os.path.join(ROOT, "helper", "tkproto"))
CORE_DIR = os.environ.get("CORVANE_CORE_DIR", os.path.join(ROOT, "core"))
# Absolute: the helper runs in its work directory.
GEO_DIR = os.path.abspath(os.environ.get("CORVANE_GEO_DIR", os.path.join(ROOT, "build", "geo")))
GEO_FILES = ("geosite-cn.qlk", "geoip-cn.qlk")


def missing_geo_files():
    """The shipped rule sets this tree has not built."""
    return [os.path.join(GEO_DIR, f) for f in GEO_FILES if not os.path.exists(os.path.join(GEO_DIR, f))]
