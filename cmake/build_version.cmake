# Writes the build's version (git describe of the source tree, "unknown"
# outside a checkout) into OUT as a C++ source file, only when it changed,
# so a build that changes nothing compiles nothing.
#   cmake -DSOURCE=<tree> -DOUT=<file> -P build_version.cmake
execute_process(COMMAND git -C "${SOURCE}" describe --always --dirty
                OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR version STREQUAL "")
  set(version "unknown")
endif()
string(REGEX REPLACE "[^A-Za-z0-9._+-]" "_" version "${version}")
set(text "// Written by cmake/build_version.cmake at build time.\n#include \"platform/build_version.h\"\n\nconst char* buildVersion() { return \"${version}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
