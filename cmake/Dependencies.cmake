# Every dependency is a Debian package installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(Protobuf REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
# Generic netlink for nl80211 (the Wi-Fi monitor); brings libnl-3 with it.
pkg_check_modules(NLGENL REQUIRED IMPORTED_TARGET libnl-genl-3.0)
pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables)
# GSettings, for the system proxy of the desktop session.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# The QUIC layer: ngtcp2 with its GnuTLS crypto, and nghttp3 for HTTP/3.
pkg_check_modules(QUIC REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls libnghttp3 gnutls)
# Brutal congestion control (transport/quic/brutal.*) replaces the BBR2
# constructor inside ngtcp2 through a link-time wrap, which reaches the
# library's own calls only when it is linked statically, and it shares the
# library's private layout: both tie the build to exactly this version.
set(CORVANE_NGTCP2_VERSION 0.12.1)
if(NOT QUIC_libngtcp2_VERSION VERSION_EQUAL CORVANE_NGTCP2_VERSION)
  message(FATAL_ERROR "Brutal is built for ngtcp2 ${CORVANE_NGTCP2_VERSION}, found ${QUIC_libngtcp2_VERSION}")
endif()
find_library(NGTCP2_STATIC NAMES libngtcp2.a REQUIRED)
find_library(NGTCP2_CRYPTO_STATIC NAMES libngtcp2_crypto_gnutls.a REQUIRED)
list(FILTER QUIC_LINK_LIBRARIES EXCLUDE REGEX "ngtcp2")
list(PREPEND QUIC_LINK_LIBRARIES ${NGTCP2_CRYPTO_STATIC} ${NGTCP2_STATIC})
# GnuTLS is opened on first use (transport/quic/gnutls_library.h), so no
# program links it; code that calls it beyond the QUIC layer's functions
# (a test driving a session itself) links PkgConfig::GNUTLS.
list(FILTER QUIC_LINK_LIBRARIES EXCLUDE REGEX "gnutls[.]so")
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
find_library(CORVANE_GNUTLS_LIBRARY NAMES gnutls HINTS ${GNUTLS_LIBRARY_DIRS} REQUIRED)
execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${CORVANE_GNUTLS_LIBRARY} OUTPUT_VARIABLE gnutls_headers)
if(NOT gnutls_headers MATCHES "SONAME +([^ \n]+)")
  message(FATAL_ERROR "no SONAME in ${CORVANE_GNUTLS_LIBRARY}")
endif()
set(CORVANE_GNUTLS_SONAME ${CMAKE_MATCH_1})
set(QUIC_WRAP_OPTIONS "LINKER:--wrap=ngtcp2_cc_bbr2_cc_init" "LINKER:--wrap=ngtcp2_cc_bbr2_cc_free")
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The SSH outbound's client (transport, key exchange, logins, channels).
pkg_check_modules(LIBSSH2 REQUIRED IMPORTED_TARGET libssh2)
# The TUN inbound's user-space TCP/IP stack.
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# pkgconf walks Abseil's hundred .pc files for every query on gRPC, and
# pkg_check_modules makes about a dozen queries per module: that was close to
# two minutes of every fresh configure. gRPC's flags are read here in three.
function(corvane_pkg_config out)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} ${ARGN}
    OUTPUT_VARIABLE text RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "pkg-config ${ARGN} failed")
  endif()
  separate_arguments(words UNIX_COMMAND "${text}")
  set(${out} "${words}" PARENT_SCOPE)
endfunction()
corvane_pkg_config(grpcpp_cflags --cflags grpc++)
corvane_pkg_config(grpcpp_libs --libs grpc++)
corvane_pkg_config(grpc_static_libs --static --libs-only-l grpc++ protobuf)
set(GRPCPP_INCLUDE_DIRS "")
set(grpcpp_options "")
foreach(flag IN LISTS grpcpp_cflags)
  if(flag MATCHES "^-I(.+)$")
    list(APPEND GRPCPP_INCLUDE_DIRS ${CMAKE_MATCH_1})
  else()
    list(APPEND grpcpp_options ${flag})
  endif()
endforeach()
add_library(corvane_grpcpp INTERFACE)
target_include_directories(corvane_grpcpp INTERFACE ${GRPCPP_INCLUDE_DIRS})
target_compile_options(corvane_grpcpp INTERFACE ${grpcpp_options})
target_link_libraries(corvane_grpcpp INTERFACE ${grpcpp_libs})

# gRPC and protobuf for the core's service wrapper and the helper. A
# program that sets the target property CORVANE_STATIC_GRPC links their
# static archives (and Abseil's) instead of the shared objects: loading
# and resolving some forty shared objects was a large part of the
# helper's start-up. Everything else (tests, tools) links the shared ones.
set(corvane_grpc_static "")
list(TRANSFORM grpc_static_libs REPLACE "^-l" "")
foreach(name IN LISTS grpc_static_libs)
  if(name MATCHES "^(grpc|gpr|upb|address_sorting|cares|protobuf|absl_)")
    find_library(corvane_archive_${name} NAMES lib${name}.a)
    if(NOT corvane_archive_${name})
      set(corvane_grpc_static "")
      break()
    endif()
    list(APPEND corvane_grpc_static ${corvane_archive_${name}})
  elseif(NOT name STREQUAL "")
    list(APPEND corvane_grpc_static ${name})
  endif()
endforeach()
# corvane_protobuf is protobuf alone, for code that only uses messages; it
# follows the same property, so that such a library never brings the shared
# object (and with it the shared C++ runtime) into a program that links the
# archives.
add_library(corvane_grpc INTERFACE)
add_library(corvane_protobuf INTERFACE)
if(corvane_grpc_static)
  set(static_grpc "$<BOOL:$<TARGET_PROPERTY:CORVANE_STATIC_GRPC>>")
  target_link_libraries(corvane_grpc INTERFACE
    "$<${static_grpc}:${corvane_grpc_static}>"
    "$<$<NOT:${static_grpc}>:protobuf::libprotobuf;corvane_grpcpp>")
  target_include_directories(corvane_grpc INTERFACE ${GRPCPP_INCLUDE_DIRS})
  target_link_libraries(corvane_protobuf INTERFACE
    "$<${static_grpc}:${corvane_archive_protobuf};ZLIB::ZLIB>"
    "$<$<NOT:${static_grpc}>:protobuf::libprotobuf>")
  target_include_directories(corvane_protobuf INTERFACE ${Protobuf_INCLUDE_DIRS})
else()
  target_link_libraries(corvane_grpc INTERFACE protobuf::libprotobuf corvane_grpcpp)
  target_link_libraries(corvane_protobuf INTERFACE protobuf::libprotobuf)
endif()
find_program(PROTOC protoc REQUIRED)

# corvane_add_gtest(name dir [EXCLUDE regex] libraries...) adds one gtest
# binary built from every *_test.cc below dir, except the paths the regex
# matches (an area with a binary of its own), and registers each of its
# cases with CTest.
function(corvane_add_gtest name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "EXCLUDE" "")
  set(libraries ${arg_UNPARSED_ARGUMENTS})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*_test.cc)
  if(arg_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${libraries} corvane_test_source_dir GTest::gtest GTest::gmock GTest::gtest_main)
  # Stretched by the sanitizer builds' time scale (tests/CMakeLists.txt):
  # the rule nesting test takes a minute under ThreadSanitizer.
  math(EXPR timeout "120 * ${CORVANE_TEST_TIME_SCALE}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
  if("quorlane_daemon" IN_LIST libraries OR "corvane_helper_lib" IN_LIST libraries)
    corvane_precompile_shared(${name} test grpc)
  else()
    corvane_precompile_shared(${name} test)
  endif()
endfunction()

# Generates C++ message and gRPC service code for one .proto file.
# Sets <out_var> to the generated sources.
function(corvane_grpc_generate out_var proto_file import_dir)
  get_filename_component(stem ${proto_file} NAME_WE)
  file(RELATIVE_PATH rel ${import_dir} ${proto_file})
  get_filename_component(rel_dir ${rel} DIRECTORY)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  if(rel_dir)
    set(base ${gen}/${rel_dir}/${stem})
  else()
    set(base ${gen}/${stem})
  endif()
  set(outs ${base}.pb.cc ${base}.pb.h ${base}.grpc.pb.cc ${base}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${PROTOC} -I ${import_dir} --cpp_out=${gen} --grpc_out=${gen}
            --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${proto_file}
    DEPENDS ${proto_file}
    COMMENT "protoc ${rel}")
  set(${out_var} ${outs} PARENT_SCOPE)
endfunction()
