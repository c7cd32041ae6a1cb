# Precompiled headers: every unit of a target with several units starts from
# the standard, fmt and (in test targets) GoogleTest headers already parsed.
# With clang, parsing them took two to three CPU seconds of each unit, and the
# precompiled header brings that to a third of a second. g++ 12 loads its
# much larger precompiled headers slowly enough to lose the gain, so the g++
# builds go without. A target with one or two units (a fuzz target, a
# benchmark) would pay more to build its header than it saves.

function(orvo_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orvo_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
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
    if(units LESS 3)
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(NOT libs)
      set(libs "")
    endif()
    # The JSON toolkit's headers only where the target links a module that
    # may use them, so that the lower modules' units never see them.
    set(json OFF)
    foreach(module IN ITEMS orvo_json orvo_protocol orvo_store orvo_providers_common orvo_providers_claude orvo_providers orvo_workspace orvo_core orvo_server orvo_test_handler orvo_scripted_provider)
      if(module IN_LIST libs)
        set(json ON)
      endif()
    endforeach()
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
