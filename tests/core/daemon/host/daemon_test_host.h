// The wrapper's host for the black-box client test (daemon_test_host.cc).
#pragma once

namespace daemon_test_host {

int Main(int argc, char** argv);

}  // namespace daemon_test_host
