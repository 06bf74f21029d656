# Precompiled headers: the large third-party headers most units include,
# parsed once per target family instead of once per unit. Off by default:
# with g++ 12 they do not pay. g++ loads the whole compiled header (about
# 200 MB with debug information) into every unit, which costs what parsing
# the headers would: units of the core took the same CPU time with and
# without, and a header with Beast and all of Asio made small units slower.
# Only angle-bracket headers go in, so the generated header reads the same
# in every clone and ccache (which handles compiled headers) can hit across
# clones; our own headers stay out, so editing one rebuilds only the units
# that include it.
# Without debug information the compiled header is smaller and they do pay
# (a heavy batch 0.8 of its CPU), so the Suite build type turns them on.
if(CMAKE_BUILD_TYPE STREQUAL "Suite")
  set(pch_default ON)
else()
  set(pch_default OFF)
endif()
option(CORVANE_PCH "Precompile the heavy shared headers" ${pch_default})

set(corvane_pch_core
  <algorithm> <functional> <map> <memory> <string> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)
set(corvane_pch_test <gtest/gtest.h> <gmock/gmock.h>)
set(corvane_pch_grpc <grpcpp/grpcpp.h> <google/protobuf/message.h>)

# Gives `target` a precompiled header of the core set plus the extras its
# families name: "test" (GoogleTest) and "grpc" (gRPC and protobuf, led by
# the generated code's name guard, which must precede everything).
function(corvane_precompile target)
  if(NOT CORVANE_PCH)
    return()
  endif()
  set(headers ${corvane_pch_core})
  if("grpc" IN_LIST ARGN)
    list(PREPEND headers <core/daemon/proto_names.h>)
    list(APPEND headers ${corvane_pch_grpc})
  endif()
  if("test" IN_LIST ARGN)
    list(APPEND headers ${corvane_pch_test})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# Lets `target` use the precompiled header of `from` (same flags and family).
function(corvane_precompile_reuse target from)
  if(CORVANE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# Like corvane_precompile, but the first target of a family set compiles the
# header and every later one with the same set reuses it. A compiled header
# costs about as much as a unit batch (16 to 27 CPU-s), so a target of one
# or two batches would pay more for its own than it saves. Targets that
# share one must compile with the same optimisation and the same defines of
# anything the headers read (a define of our own, such as a version text,
# does not count); g++ says so (-Winvalid-pch) where they do not.
function(corvane_precompile_shared target)
  if(NOT CORVANE_PCH)
    return()
  endif()
  set(key ${ARGN})
  list(SORT key)
  string(REPLACE ";" "_" key "pch_${key}")
  get_property(host GLOBAL PROPERTY CORVANE_${key})
  if(host)
    target_precompile_headers(${target} REUSE_FROM ${host})
  else()
    corvane_precompile(${target} ${ARGN})
    set_property(GLOBAL PROPERTY CORVANE_${key} ${target})
  endif()
endfunction()
