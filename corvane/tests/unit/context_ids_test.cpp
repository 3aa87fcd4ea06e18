// A new context whose id is already live: the registry refuses it with the
// text its callers recognise, and the live context stays as it was.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "registry/config.h"
#include "registry/execution_ctx.h"

namespace {

using corvane::insert_execution_ctx;
using corvane::make_execution_ctx;
using corvane::remove_execution_ctx;

// Both ways an insertion goes: with no spare map node on the thread, and with
// the node a removal left it.
TEST(ContextIds, AnIdAlreadyLiveIsRefusedAndTheLiveContextKept) {
  corvane::WasmConfig config;
  config.config_id = "ids";
  for (bool spare_node : {false, true}) {
    SCOPED_TRACE(spare_node ? "with a spare node" : "without a spare node");
    std::thread([&] {
      // Outside the ids' alphabet, so that no random id can meet them.
      const std::string id = spare_node ? "live-two" : "live-one";
      auto live = make_execution_ctx(config, id);
      const corvane::WasmExecutionCtx *live_record = live.get();
      ASSERT_TRUE(insert_execution_ctx(std::move(live)));
      if (spare_node) {
        ASSERT_TRUE(insert_execution_ctx(make_execution_ctx(config, "gone-one")));
        ASSERT_TRUE(remove_execution_ctx("gone-one"));
      }
      auto again = insert_execution_ctx(make_execution_ctx(config, id));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), "Wasm execution context '" + id + "' already exist!");
      auto removed = remove_execution_ctx(id);
      ASSERT_TRUE(removed);
      EXPECT_EQ(removed.value().get(), live_record);
      EXPECT_FALSE(remove_execution_ctx(id));
    }).join();
  }
}

}  // namespace
