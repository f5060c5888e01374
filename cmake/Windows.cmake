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

# bcrypt.dll is not one of the DLLs Windows keeps as known (the KnownDLLs
# list): a DLL in a program's import table that is not known is looked for
# in the program's folder first, before any code of the program runs, so a
# bcrypt.dll planted beside klm-updater.exe in Downloads would be loaded.
# Every other DLL the programs import is known (or, comctl32, comes from the
# side-by-side store the manifest names). So bcrypt.dll is delay-loaded: it
# is loaded at its first call, which comes after each program has made
# System32 the only place DLLs are loaded from by name. The import library
# is made here from the functions the crypto code calls.
find_program(KLM_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
set(klm_bcrypt_dir ${CMAKE_BINARY_DIR}/bcrypt-delay)
file(MAKE_DIRECTORY ${klm_bcrypt_dir})
file(WRITE ${klm_bcrypt_dir}/bcrypt.def
  "LIBRARY bcrypt.dll\nEXPORTS\n"
  "BCryptCloseAlgorithmProvider\nBCryptCreateHash\nBCryptDecrypt\nBCryptDestroyHash\nBCryptDestroyKey\n"
  "BCryptEncrypt\nBCryptFinishHash\nBCryptGenerateSymmetricKey\nBCryptGetProperty\nBCryptHashData\n"
  "BCryptOpenAlgorithmProvider\nBCryptSetProperty\n")
execute_process(
  COMMAND ${KLM_DLLTOOL} --input-def bcrypt.def --dllname bcrypt.dll --output-delaylib libbcrypt_delay.a
  WORKING_DIRECTORY ${klm_bcrypt_dir}
  RESULT_VARIABLE klm_dlltool_result)
if(NOT klm_dlltool_result EQUAL 0)
  message(FATAL_ERROR "dlltool could not make the delay-load library of bcrypt.dll")
endif()
# Every `bcrypt` in a link line names this target, so the crypto library's
# link needs no change.
add_library(bcrypt STATIC IMPORTED GLOBAL)
set_target_properties(bcrypt PROPERTIES IMPORTED_LOCATION ${klm_bcrypt_dir}/libbcrypt_delay.a)
