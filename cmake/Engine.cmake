# Builds the wasmtime C API as a static library with cargo. The target
# directory lives outside the build tree (in the build cache, see
# BuildCache.cmake) so that later builds reuse it.
find_program(CARGO cargo HINTS $ENV{HOME}/.cargo/bin REQUIRED)

if(DEFINED ENV{CORVANE_CARGO_TARGET_DIR})
  set(CORVANE_CARGO_TARGET_DIR "$ENV{CORVANE_CARGO_TARGET_DIR}" CACHE PATH "cargo target directory for the engine")
else()
  set(CORVANE_CARGO_TARGET_DIR "${CORVANE_BUILD_CACHE_DIR}/cargo-target" CACHE PATH "cargo target directory for the engine")
endif()

set(ENGINE_DIR ${CMAKE_SOURCE_DIR}/corvane/engine)
set(ENGINE_LIB ${CORVANE_CARGO_TARGET_DIR}/release/libcorvane_engine.a)
set(ENGINE_INCLUDE ${CORVANE_CARGO_TARGET_DIR}/release/include)

# cargo decides itself whether anything is to be done, so it runs every build.
add_custom_target(engine_cargo
  COMMAND ${CMAKE_COMMAND} -E env CARGO_TARGET_DIR=${CORVANE_CARGO_TARGET_DIR}
          ${CARGO} build --release --locked --quiet --manifest-path ${ENGINE_DIR}/Cargo.toml
  BYPRODUCTS ${ENGINE_LIB}
  COMMENT "Building the WebAssembly engine (cargo)"
  USES_TERMINAL)

add_library(corvane_engine STATIC IMPORTED GLOBAL)
file(MAKE_DIRECTORY ${ENGINE_INCLUDE})
set_target_properties(corvane_engine PROPERTIES
  IMPORTED_LOCATION ${ENGINE_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${ENGINE_INCLUDE}
  INTERFACE_LINK_LIBRARIES "pthread;dl;m")
add_dependencies(corvane_engine engine_cargo)
