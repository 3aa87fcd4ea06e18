// Configurations of one loaded module and contexts made from them, through
// the C interface.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "corvane.h"

inline std::string config_for(const std::string &module, const std::string &id) {
  EXPECT_EQ(tessaro_module_load(module.c_str()), 0);
  EXPECT_EQ(wasm_config_create(id.c_str()), 0);
  EXPECT_EQ(wasm_config_module_set(id.c_str(), module.c_str()), 0);
  return id;
}

inline std::string new_ctx(const std::string &config) {
  const char *id = wasm_executionctx_create_from_config(config.c_str());
  std::string s = id;
  wasm_return_const_char_ownership(id);
  return s;
}
