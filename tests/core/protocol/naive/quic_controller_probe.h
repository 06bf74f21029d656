// Which congestion controller the QUIC library built for each server
// connection, as the library itself chose it: the test binary wraps the
// library's controller constructors at link time (see the CMake file).
#pragma once

#include <string>
#include <vector>

namespace quorlane::naivetest {

// The controllers ("cubic", "reno", "bbr", "bbr2") of the server
// connections made since the last call, oldest first.
std::vector<std::string> TakeServerControllers();

}  // namespace quorlane::naivetest
