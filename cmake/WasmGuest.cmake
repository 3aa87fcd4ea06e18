# add_wasm_guest(<name> <source> [FLAGS ...] [DEPENDS ...]): compiles a C
# guest with clang for wasm32-wasi into ${CMAKE_CURRENT_BINARY_DIR}/<name>.wasm
# and adds it to the target wasm_guests. DEPENDS names further inputs (objects
# the FLAGS link in, for instance).
find_program(WASM_CLANG NAMES clang-14 clang REQUIRED)
if(NOT TARGET wasm_guests)
  add_custom_target(wasm_guests ALL)
endif()

function(add_wasm_guest name source)
  cmake_parse_arguments(G "" "" "FLAGS;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.wasm)
  get_filename_component(src ${source} ABSOLUTE)
  add_custom_command(OUTPUT ${out}
    COMMAND ${WASM_CLANG} --target=wasm32-wasi -O2 -Wall ${G_FLAGS} -o ${out} ${src}
    DEPENDS ${src} ${G_DEPENDS}
    COMMENT "wasm32-wasi guest ${name}.wasm")
  add_custom_target(guest_${name} DEPENDS ${out})
  add_dependencies(wasm_guests guest_${name})
endfunction()
