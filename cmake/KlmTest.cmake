# klm_add_test(<name> LABEL <area> SOURCES <files...> LIBS <targets...> [ENV <NAME=value...>])
# One GoogleTest executable whose tests are registered with CTest under the
# area's label, so that `ctest -L <area>` runs one area alone.
function(klm_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${KLM_ROOT})
  set(properties LABELS ${T_LABEL})
  if(T_ENV)
    list(APPEND properties ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
endfunction()
