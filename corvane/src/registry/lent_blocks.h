// Output blocks held by both an execution context and the C caller it handed
// them to: whoever gives a block up second frees it. A context keeps its
// output without a copy for a later run, and the caller reads it in place.
#pragma once

namespace corvane {

// The block is now held by both.
void lend_block(const void *block);

// One holder gives the block up: true when the other still holds it (then
// the block is the other's alone), false when the caller was the last one
// (or the block was never lent) and must free it.
bool give_up_block(const void *block);

}  // namespace corvane
