# Warnings and sanitizer flags, applied to every target of the project through
# kavro_target_flags(<target>).

set(KAVRO_SANITIZER_FLAGS "")
if(KAVRO_SANITIZE STREQUAL "address")
  set(KAVRO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(KAVRO_SANITIZE STREQUAL "thread")
  set(KAVRO_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KAVRO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAVRO_SANITIZE must be '', 'address' or 'thread', not '${KAVRO_SANITIZE}'")
endif()

# Sanitizers must cover every object in the process, generated interface
# libraries included, so they go on globally.
if(KAVRO_SANITIZER_FLAGS)
  add_compile_options(${KAVRO_SANITIZER_FLAGS})
  add_link_options(${KAVRO_SANITIZER_FLAGS})
  # The sanitizer runtime intercepts dlopen and becomes the caller whose
  # RUNPATH the loader searches, so executables' RUNPATH is ignored for
  # libraries opened by bare name. The older DT_RPATH of the executable is
  # still searched in that case.
  add_link_options(LINKER:--disable-new-dtags)
endif()

function(kavro_target_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KAVRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kavro_export_headers(<target> <folder>): <target> exports the headers of its own source
# folder, and only those, spelled "<folder>/<header>" as everywhere in the bridge. The folder is
# reached through a link in the build tree (<build>/include/<target>/<folder>), so a library
# that includes another's header without linking that library does not compile.
function(kavro_export_headers target folder)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
