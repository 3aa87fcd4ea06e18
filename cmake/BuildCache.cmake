# Where builds keep what outlives a build tree: the engine's cargo target
# (cargo-target/) and the examples' fetched sources (examples/). Apart from
# corvane-run's compiled modules ($XDG_CACHE_HOME/corvane), so that clearing
# those never deletes the engine's build.
if(IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(_corvane_cache_home "$ENV{XDG_CACHE_HOME}")
else()
  set(_corvane_cache_home "$ENV{HOME}/.cache")
endif()
set(CORVANE_BUILD_CACHE_DIR "${_corvane_cache_home}/corvane-build" CACHE PATH
  "where builds keep the engine's cargo target and the examples' fetched sources")
