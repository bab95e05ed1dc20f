# Writes build_revision.h with the source tree's git revision (40 hex digits),
# or 40 zeros when the tree is not a git checkout. Run at every build; the
# header is rewritten only when the revision changed.
# Inputs: -DSOURCE_DIR=<tree> -DOUTPUT=<header>
set(revision "0000000000000000000000000000000000000000")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(LENGTH "${out}" len)
    if(len EQUAL 40)
      set(revision "${out}")
    endif()
  endif()
endif()
set(text "#pragma once\n// Generated at build time.\n#define KAVRO_BUILD_REVISION \"${revision}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
