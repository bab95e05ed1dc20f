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
endif()

function(kavro_target_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KAVRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
