# The proxy core in layers, lowest first. Each layer is a static library
# that links only the layer below it, so code may use its own layer and the
# layers beneath; an include that points up fails the core_layering test and,
# once its symbols are needed, the link.
#
# Which layer a directory belongs to: the entry below that names it most
# specifically. "dir" covers the files directly in dir, "dir/**" covers dir
# and everything below it, and a "*" in an entry stands for any one
# directory name. A directory no entry covers is a component, so a new
# package lands in the components layer without an edit here; a new
# package meant for a lower layer is added to that layer's list.
#
# A protocol lives in one folder, core/protocol/<name>/: its inbound,
# outbound and anything else of its own are components, its options/
# folder is configuration (the component records include it) and its wire/
# folder (codec, client and server streams) is a protocol library. The
# patterns below place every protocol's folders, so a new protocol needs no
# edit here.
set(QUORLANE_LAYERS base config adapter transport components core)
# Errors, context, the service registry, the logger interface, JSON, the
# network primitives, the BLAKE3 hash, the SOCKS5 address form that several
# protocols share, the protocol sniffers and everything else below common/:
# no other layer's list names a folder of common/.
set(quorlane_layer_base common/** constant/**)
# Configuration records, logging and the deprecation notes they raise.
set(quorlane_layer_config
  option/** log/** experimental/deprecated/** experimental/locale/** dnsmsg/** protocol/*/options/**)
# The interfaces components meet through, and their managers.
set(quorlane_layer_adapter adapter/**)
# The protocol libraries components build on: dialers, listeners, TLS,
# multiplexing, UDP over TCP, the URL test and the V2Ray transports.
set(quorlane_layer_transport transport/** protocol/*/wire/**)
# Protocols, router, DNS, cache file and controller (and any unlisted package).
set(quorlane_layer_components
  protocol/** route/** dns/** experimental/cachefile/** experimental/clashapi/**)
# The instance and the list of built component types.
set(quorlane_layer_core kellu/** include/**)
# The service wrapper is its own library (quorlane_daemon) above the core.
set(quorlane_layer_daemon daemon/**)

# Sets <out_var> to the layer of `rel_dir` (a directory relative to core/).
function(quorlane_layer_of out_var rel_dir)
  set(best components)
  set(best_length -1)
  foreach(layer ${QUORLANE_LAYERS} daemon)
    foreach(entry ${quorlane_layer_${layer}})
      set(length -1)
      # Entries hold only names, "/" and "*", so "*" is the one character
      # the match has to translate.
      if(entry MATCHES "^(.*)/\\*\\*$")
        set(prefix ${CMAKE_MATCH_1})
        string(REPLACE "*" "[^/]+" pattern "${prefix}")
        if(rel_dir MATCHES "^${pattern}(/.*)?$")
          string(LENGTH "${prefix}" length)
        endif()
      else()
        string(REPLACE "*" "[^/]+" pattern "${entry}")
        if(rel_dir MATCHES "^${pattern}$")
          # An exact entry is more specific than a recursive one of the same path.
          string(LENGTH "${entry}." length)
        endif()
      endif()
      if(length GREATER best_length)
        set(best ${layer})
        set(best_length ${length})
      endif()
    endforeach()
  endforeach()
  set(${out_var} ${best} PARENT_SCOPE)
endfunction()

# Sorts every source and header below `core_dir` into its layer: sets
# quorlane_sources_<layer> in the caller and writes `map_file`, one
# "<rank> <layer> <path relative to core/>" line per file (rank 0 lowest),
# for the layering test.
function(quorlane_sort_layers core_dir map_file)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${core_dir} ${core_dir}/*.cc ${core_dir}/*.h)
  list(SORT files)
  set(map "")
  foreach(layer ${QUORLANE_LAYERS} daemon)
    set(sources_${layer} "")
  endforeach()
  foreach(file ${files})
    get_filename_component(dir ${file} DIRECTORY)
    quorlane_layer_of(layer "${dir}")
    if(layer STREQUAL "daemon")
      set(rank 99)
    else()
      list(FIND QUORLANE_LAYERS ${layer} rank)
    endif()
    string(APPEND map "${rank} ${layer} ${file}\n")
    if(file MATCHES "\\.cc$")
      list(APPEND sources_${layer} ${core_dir}/${file})
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${map_file} CONTENT "${map}")
  foreach(layer ${QUORLANE_LAYERS} daemon)
    set(quorlane_sources_${layer} ${sources_${layer}} PARENT_SCOPE)
  endforeach()
endfunction()
