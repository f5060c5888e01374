# The program's version, fixed when the build is configured: the project's
# VERSION, followed by "+g" and the abbreviated commit when the sources are a
# git checkout (a source tarball has none and gets the plain version).
# KLM_REVISION may be given on the command line to name the commit of a tree
# without its history.
#
# Produces KLM_VERSION_TEXT and the header klm_version.h (target klm_version).
set(KLM_REVISION "" CACHE STRING "Commit the sources come from (found with git when empty)")

set(klm_revision "${KLM_REVISION}")
if(klm_revision STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --short=12 HEAD
      OUTPUT_VARIABLE klm_git_head OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE klm_git_result ERROR_QUIET)
    # The checkout must be this source tree itself, not a repository that
    # happens to hold an unpacked tarball somewhere below it.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --show-toplevel
      OUTPUT_VARIABLE klm_git_top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(klm_git_result EQUAL 0 AND klm_git_head MATCHES "^[0-9a-f]+$")
      file(REAL_PATH "${klm_git_top}" klm_git_top)
      file(REAL_PATH "${CMAKE_SOURCE_DIR}" klm_source_real)
      if(klm_git_top STREQUAL klm_source_real)
        set(klm_revision ${klm_git_head})
        # A new commit configures the build again, so the version it shows
        # is the commit it was built from.
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --path-format=absolute
            --git-path HEAD --symbolic-full-name HEAD
          OUTPUT_VARIABLE klm_git_paths OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        string(REPLACE "\n" ";" klm_git_paths "${klm_git_paths}")
        list(GET klm_git_paths 0 klm_git_head_file)
        set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${klm_git_head_file})
        list(LENGTH klm_git_paths klm_git_n)
        if(klm_git_n GREATER 1)
          list(GET klm_git_paths 1 klm_git_ref)
          execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --path-format=absolute
              --git-path ${klm_git_ref}
            OUTPUT_VARIABLE klm_git_ref_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
          if(EXISTS "${klm_git_ref_file}")
            set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${klm_git_ref_file})
          endif()
        endif()
      endif()
    endif()
  endif()
endif()
if(NOT klm_revision STREQUAL "" AND NOT klm_revision MATCHES "^[0-9A-Za-z.]+$")
  message(FATAL_ERROR "KLM_REVISION: letters, digits and dots only, not '${klm_revision}'")
endif()

if(klm_revision STREQUAL "")
  set(KLM_VERSION_TEXT "${PROJECT_VERSION}")
else()
  set(KLM_VERSION_TEXT "${PROJECT_VERSION}+g${klm_revision}")
endif()
message(STATUS "Program version: ${KLM_VERSION_TEXT}")

set(klm_version_dir ${CMAKE_BINARY_DIR}/generated)
# Rewritten only when its text changes, so an unchanged version rebuilds nothing.
file(CONFIGURE OUTPUT ${klm_version_dir}/klm_version.h CONTENT
"// Generated when the build was configured; do not edit.
#pragma once
#define KLM_VERSION \"${KLM_VERSION_TEXT}\"
#define KLM_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}
#define KLM_VERSION_MINOR ${PROJECT_VERSION_MINOR}
#define KLM_REVISION \"${klm_revision}\"
")
add_library(klm_version INTERFACE)
target_include_directories(klm_version INTERFACE ${klm_version_dir})
