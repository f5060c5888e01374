# What a cross build for Windows needs in place of Debian's host packages:
# GoogleTest built from its sources, and the header-only JSON library exposed
# without the rest of /usr/include (whose C headers would hide mingw's).
# Not installed: the packages carry the programs alone.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(klm_json_shim ${CMAKE_BINARY_DIR}/json-shim)
file(MAKE_DIRECTORY ${klm_json_shim}/include)
file(CREATE_LINK /usr/include/nlohmann ${klm_json_shim}/include/nlohmann SYMBOLIC)
file(WRITE ${klm_json_shim}/nlohmann_json-config.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${klm_json_shim}/include)\n"
  "endif()\n")
file(WRITE ${klm_json_shim}/nlohmann_json-config-version.cmake
  "set(PACKAGE_VERSION 3.11.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(nlohmann_json_DIR ${klm_json_shim} CACHE PATH "" FORCE)

# The logger's format checks follow the GNU printf (%zu) that this makes the
# C runtime provide; Unicode entry points; Windows 10 APIs.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
