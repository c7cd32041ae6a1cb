# Precompiled headers: every unit of a target with several units starts from
# the standard, fmt and (in test targets) GoogleTest headers already parsed.
# With clang, parsing them took two to three CPU seconds of each unit, and the
# precompiled header brings that to a third of a second. g++ 12 loads its
# much larger precompiled headers slowly enough to lose the gain, so the g++
# builds go without. A target with one or two units (a fuzz target, a
# benchmark), or whose units a unity build compiles in one or two batches,
# would pay more to build its header than it saves.

function(orvo_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orvo_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Sets OUT to ON when TARGET links orvo_json, directly or through the
# libraries it links.
function(orvo_links_json target out)
  set(seen "")
  set(pending ${target})
  set(found OFF)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL "orvo_json" AND NOT current STREQUAL target)
      set(found ON)
      break()
    endif()
    get_target_property(type ${current} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(libs "")
    else()
      get_target_property(libs ${current} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS libs interface)
      if(lib AND NOT lib MATCHES "^\\$<")
        list(APPEND pending ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(orvo_precompile_headers)
  orvo_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources units)
    # A unity build compiles a batch of units as one.
    get_target_property(unity ${target} UNITY_BUILD)
    get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
    if(unity AND units GREATER 0)
      if(NOT batch)
        set(units 1)
      else()
        math(EXPR units "(${units} + ${batch} - 1) / ${batch}")
      endif()
    endif()
    if(units LESS 3)
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(NOT libs)
      set(libs "")
    endif()
    # The JSON toolkit's headers only where the target links the JSON
    # module, directly or through another module, so that the lower modules'
    # units never see them and every new module or driver above it gets them.
    orvo_links_json(${target} json)
    if(json)
      set(headers ${PROJECT_SOURCE_DIR}/cmake/pch_json.hpp)
    else()
      set(headers ${PROJECT_SOURCE_DIR}/cmake/pch_std.hpp)
    endif()
    # Every test unit includes GoogleTest.
    if("GTest::gtest" IN_LIST libs)
      list(APPEND headers <fstream> <gtest/gtest.h>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
endfunction()
