# add_wasm_guest(<name> <source> [OUTPUT_DIR <dir>] [TARGET <target>] [FLAGS ...]
#                [DEPENDS ...]):
# compiles a C guest with clang for wasm32-wasi into <dir>/<name>.wasm (default
# dir: ${CMAKE_CURRENT_BINARY_DIR}) through the target <target> (default
# guest_<name>), which the target wasm_guests depends on. DEPENDS names further
# inputs (objects the FLAGS link in, for instance). The one rule every guest
# of the tree is built by.
find_program(WASM_CLANG NAMES clang-14 clang REQUIRED)
if(NOT TARGET wasm_guests)
  add_custom_target(wasm_guests ALL)
endif()

function(add_wasm_guest name source)
  cmake_parse_arguments(G "" "OUTPUT_DIR;TARGET" "FLAGS;DEPENDS" ${ARGN})
  if(NOT G_OUTPUT_DIR)
    set(G_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT G_TARGET)
    set(G_TARGET guest_${name})
  endif()
  file(MAKE_DIRECTORY ${G_OUTPUT_DIR})
  set(out ${G_OUTPUT_DIR}/${name}.wasm)
  get_filename_component(src ${source} ABSOLUTE)
  set(warnings -Wall -Wextra)
  if(CORVANE_WERROR)
    list(APPEND warnings -Werror)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${WASM_CLANG} --target=wasm32-wasi -O2 ${warnings} ${G_FLAGS} -o ${out} ${src}
    DEPENDS ${src} ${G_DEPENDS}
    COMMENT "wasm32-wasi guest ${name}.wasm")
  add_custom_target(${G_TARGET} DEPENDS ${out})
  add_dependencies(wasm_guests ${G_TARGET})
endfunction()
