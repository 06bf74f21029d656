# The core service wrapper and its gRPC service, generated from
# core/daemon/started_service.proto (imported as "daemon/started_service.proto").
# The generated code is a library of its own, compiled once for the wrapper
# and for the desktop's client.
corvane_grpc_generate(daemon_proto_sources ${PROJECT_SOURCE_DIR}/core/daemon/started_service.proto
                      ${PROJECT_SOURCE_DIR}/core)
add_library(quorlane_daemon_proto STATIC ${daemon_proto_sources})
target_include_directories(quorlane_daemon_proto PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/gen)
target_link_libraries(quorlane_daemon_proto PUBLIC corvane_grpc)
# The protocol's package "daemon" clashes with the C library's daemon();
# see core/daemon/proto_names.h. It must come first in every unit that sees
# the generated code: a target with a precompiled header has it at the head
# of that header (which is always first), any other gets it on the command
# line.
target_compile_options(quorlane_daemon_proto PUBLIC
  "$<$<NOT:$<OR:$<BOOL:$<TARGET_PROPERTY:PRECOMPILE_HEADERS>>,$<BOOL:$<TARGET_PROPERTY:PRECOMPILE_HEADERS_REUSE_FROM>>>>:-include${PROJECT_SOURCE_DIR}/core/daemon/proto_names.h>")

file(GLOB daemon_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/daemon/*.cc)
add_library(quorlane_daemon STATIC ${daemon_sources})
target_include_directories(quorlane_daemon PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quorlane_daemon PUBLIC quorlane_core quorlane_daemon_proto)
corvane_precompile_shared(quorlane_daemon grpc)
