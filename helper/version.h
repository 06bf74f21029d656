// Build settings of the helper program.
#pragma once

namespace corvane {

#ifndef CORVANE_HELPER_VERSION
#define CORVANE_HELPER_VERSION "1.1.3"
#endif

inline constexpr const char* kHelperVersion = CORVANE_HELPER_VERSION;
inline constexpr const char* kServiceName = "CorvaneHelper";
inline constexpr const char* kDefaultWorkDir = "/var/lib/corvane";
inline constexpr const char* kDefaultSocket = "\\\\.\\pipe\\corvane-helper";

}  // namespace corvane
