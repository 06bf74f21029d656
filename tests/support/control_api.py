"""The helper's control API from Python: the stubs protoc generates from its
two protocol files (the helper's own TamrikControl and the wrapper's
daemon.StartedService), and a channel to a helper's socket.

The build generates the stubs once into its own tree (CTest names that
folder in CORVANE_TEST_STUBS); every test imports them from there. A test
run by hand without that variable generates them into a folder of its own,
removed when it exits. Run as a program it generates them:

    control_api.py OUT_DIR"""

import atexit
import os
import shutil
import sys
import tempfile
import types

from helper_under_test import CORE_DIR, PROTO_DIR

# (import folder, file below it): the stubs' module paths follow the file's.
PROTOS = ((PROTO_DIR, "tamrik.proto"), (CORE_DIR, os.path.join("daemon", "started_service.proto")))


def generate(out_dir):
    """Writes the stubs of both protocol files into `out_dir`."""
    from grpc_tools import protoc
    os.makedirs(out_dir, exist_ok=True)
    for import_dir, proto in PROTOS:
        # /usr/include holds the well-known types (google/protobuf/empty.proto).
        if protoc.main(["protoc", "-I" + import_dir, "-I/usr/include", "--python_out=" + out_dir,
                        "--grpc_python_out=" + out_dir, os.path.join(import_dir, proto)]) != 0:
            raise SystemExit("cannot generate the stubs of %s" % proto)


def _stub_dir():
    built = os.environ.get("CORVANE_TEST_STUBS")
    if built:
        if not os.path.exists(os.path.join(built, "tamrik_pb2.py")):
            raise SystemExit("no control API stubs in %s: build the tree first" % built)
        return built
    own = tempfile.mkdtemp(prefix="control-stubs-")
    atexit.register(shutil.rmtree, own, True)
    generate(own)
    return own


_loaded = None


def stubs():
    """The stub modules: `pb`/`pbg` (TamrikControl's messages and stub),
    `dpb`/`dpbg` (daemon.StartedService's) and `EMPTY`, an empty message."""
    global _loaded
    if _loaded is None:
        directory = _stub_dir()
        if directory not in sys.path:
            sys.path.insert(0, directory)
        import tamrik_pb2
        import tamrik_pb2_grpc
        from daemon import started_service_pb2, started_service_pb2_grpc
        from google.protobuf import empty_pb2
        _loaded = types.SimpleNamespace(pb=tamrik_pb2, pbg=tamrik_pb2_grpc, dpb=started_service_pb2,
                                        dpbg=started_service_pb2_grpc, EMPTY=empty_pb2.Empty())
    return _loaded


def channel(socket_path):
    """A gRPC channel to the helper listening on `socket_path`. Its
    subchannel pool is its own, so it never reuses a connection to an
    earlier helper on the same path."""
    import grpc
    return grpc.insecure_channel("unix://" + socket_path, options=[("grpc.use_local_subchannel_pool", 1)])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: control_api.py OUT_DIR")
    generate(sys.argv[1])
