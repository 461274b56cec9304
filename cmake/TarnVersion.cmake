# Writes the build's version header: the project version and the commit of the source tree ("unknown"
# outside a git checkout). Run at every build (cmake -P) so that the commit follows new commits; the
# header is rewritten only when its text changes, so nothing recompiles otherwise.
#   cmake -DSOURCE_DIR=<tree> -DVERSION=<x.y.z> -DOUTPUT=<header> -P TarnVersion.cmake
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "// Generated at build time by cmake/TarnVersion.cmake.
#pragma once

#define TARN_VERSION \"${VERSION}\"
#define TARN_GIT_COMMIT \"${commit}\"
")
