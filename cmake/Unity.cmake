# Unity builds: the units of a target are compiled in batches, each batch
# one generated file that includes them. Most of a unit's compile time is
# spent on what it shares with its neighbours (parsing the same headers,
# instantiating and generating the same templates), so a batch of eight
# costs little more than one of its units.
#
# Batches follow directories: a directory's units are batched together, a
# directory with fewer than CORVANE_UNITY_MIN units joins its parent's
# batches, and a group is split into even batches of at most
# CORVANE_UNITY_BATCH units. Adding or editing a unit so touches only its
# own directory's batches. The generated file includes its units by a path
# relative to itself, so it reads the same in every clone and ccache hits it
# directly.
#
# Left out of batches: units with flags of their own (COMPILE_DEFINITIONS,
# COMPILE_OPTIONS, COMPILE_FLAGS, INCLUDE_DIRECTORIES), generated units,
# units marked SKIP_UNITY_BUILD_INCLUSION, and every target whose property
# CORVANE_UNITY is OFF. Units in one batch share one translation unit, so
# file-local names (anonymous namespaces, statics, macros, using-directives)
# must not clash with a neighbour's.
option(CORVANE_UNITY "Compile each target's units in batches (unity build)" ON)
# Larger batches parse, instantiate and generate what units share fewer
# times: most of a batch's CPU goes to templates that every unit of a target
# instantiates alike (Asio's coroutine machinery, GoogleTest, our own
# interfaces), so two test batches of 39 and 20 units took 0.64 of their CPU
# as one, and the core tests' eight batches 0.55. The Suite build type,
# which a machine builds whole and once, compiles each target as one batch
# (directories never batch apart, and only a target of more than 250 units
# splits); the other types keep batches of eight per directory, for quick
# rebuilds.
if(CMAKE_BUILD_TYPE STREQUAL "Suite")
  set(unity_batch_default 250)
  set(unity_min_default 100000)
else()
  set(unity_batch_default 8)
  set(unity_min_default 3)
endif()
set(CORVANE_UNITY_BATCH ${unity_batch_default} CACHE STRING "Most units in one unity batch")
set(CORVANE_UNITY_MIN ${unity_min_default} CACHE STRING "Fewest units a directory batches on its own")
# A whole target's batch takes up to about 4.5 GB to compile (the core tests
# and the components at -O1 each 4.2 GB): compiles run at most one per
# 4.5 GB of memory, however many jobs the build is given.
if(CORVANE_UNITY AND CORVANE_UNITY_BATCH GREATER 16)
  cmake_host_system_information(RESULT memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR compile_slots "${memory_mib} / 4608")
  if(compile_slots LESS 1)
    set(compile_slots 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS corvane_compile=${compile_slots})
  set(CMAKE_JOB_POOL_COMPILE corvane_compile)
endif()

# Sets <out_var> to the directory part of `rel` ("." at the top).
function(corvane_unity_parent out_var rel)
  if(rel MATCHES "^(.*)/[^/]*$")
    set(${out_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out_var} . PARENT_SCOPE)
  endif()
endfunction()

# Replaces the batchable units of `target` with its batch files.
function(corvane_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(enabled ${target} CORVANE_UNITY)
  if(enabled STREQUAL "OFF")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept "")
  set(dirs "")
  foreach(source ${sources})
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    set(batchable ON)
    if(NOT path MATCHES "\\.(cc|cpp|cxx)$" OR source MATCHES "^\\$<")
      set(batchable OFF)
    else()
      foreach(property GENERATED SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS
                       COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(batchable OFF)
        endif()
      endforeach()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      if(rel MATCHES "^\\.\\./")
        set(batchable OFF)
      endif()
    endif()
    if(NOT batchable)
      list(APPEND kept ${source})
      continue()
    endif()
    corvane_unity_parent(dir ${rel})
    if(NOT dir IN_LIST dirs)
      list(APPEND dirs ${dir})
      set(units_${dir} "")
    endif()
    list(APPEND units_${dir} ${path})
  endforeach()
  if(NOT dirs)
    return()
  endif()

  # Small directories join their parent, deepest first, so that a parent
  # collects what its small children leave before it is counted itself.
  set(pending ${dirs})
  set(groups "")
  while(pending)
    set(deepest "")
    set(deepest_depth -1)
    foreach(dir ${pending})
      string(REGEX REPLACE "[^/]" "" slashes "/${dir}")
      string(LENGTH "${slashes}" depth)
      if(dir STREQUAL ".")
        set(depth 0)
      endif()
      if(depth GREATER deepest_depth)
        set(deepest ${dir})
        set(deepest_depth ${depth})
      endif()
    endforeach()
    list(REMOVE_ITEM pending ${deepest})
    list(LENGTH units_${deepest} count)
    if(count LESS CORVANE_UNITY_MIN AND NOT deepest STREQUAL ".")
      corvane_unity_parent(parent ${deepest})
      if(NOT DEFINED units_${parent})
        set(units_${parent} "")
        list(APPEND pending ${parent})
      endif()
      list(APPEND units_${parent} ${units_${deepest}})
    elseif(count GREATER 0)
      list(APPEND groups ${deepest})
    endif()
  endwhile()

  set(out_dir ${binary_dir}/unity/${target})
  foreach(dir ${groups})
    set(units ${units_${dir}})
    list(SORT units)
    list(LENGTH units count)
    if(count EQUAL 1)
      list(APPEND kept ${units})
      continue()
    endif()
    # Even batches: nine units make batches of five and four, not eight and one.
    math(EXPR batches "(${count} + ${CORVANE_UNITY_BATCH} - 1) / ${CORVANE_UNITY_BATCH}")
    math(EXPR per_batch "(${count} + ${batches} - 1) / ${batches}")
    string(REPLACE "/" "_" stem "${dir}")
    if(stem STREQUAL ".")
      set(stem top)
    endif()
    set(index 0)
    set(taken 0)
    while(taken LESS count)
      set(content "// Generated by cmake/Unity.cmake: these units compile as one.\n")
      set(in_batch 0)
      while(in_batch LESS per_batch AND taken LESS count)
        list(GET units ${taken} unit)
        file(RELATIVE_PATH include ${out_dir} ${unit})
        string(APPEND content "#include \"${include}\"\n")
        math(EXPR in_batch "${in_batch} + 1")
        math(EXPR taken "${taken} + 1")
      endwhile()
      set(batch_file ${out_dir}/${stem}_${index}.cc)
      set(old "")
      if(EXISTS ${batch_file})
        file(READ ${batch_file} old)
      endif()
      if(NOT old STREQUAL content)
        file(WRITE ${batch_file} "${content}")
      endif()
      list(APPEND kept ${batch_file})
      math(EXPR index "${index} + 1")
    endwhile()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# Every target below `dir`, recursively.
function(corvane_unity_directory dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    corvane_unity_target(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    corvane_unity_directory(${subdir})
  endforeach()
endfunction()

# Batches are made once every target and unit property is known: at the end
# of the top directory.
if(CORVANE_UNITY)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL corvane_unity_directory ${PROJECT_SOURCE_DIR})
endif()
