// The preview 1 host functions ("wasi_snapshot_preview1"), and the pieces of
// them that the preview 0 adapter reuses with its own structure layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wasi/typed_function.h"

namespace corvane::wasi::preview1 {

// Every preview 1 function, by name.
const std::vector<HostFunction> &functions();

// Handlers the adapter calls after converting what differs.
Errno fd_seek(Call &c, uint32_t fd, int64_t offset, uint32_t whence, Ptr newoffset);

// fd_filestat_get and path_filestat_get with the filestat layout given.
using EncodeFilestat = void (*)(const Filestat &st, uint8_t *out);
Errno fd_filestat_get_as(Call &c, uint32_t fd, Ptr out, size_t size, EncodeFilestat encode);
Errno path_filestat_get_as(Call &c, uint32_t fd, uint32_t lookup, Ptr path, uint32_t path_len, Ptr out, size_t size,
                           EncodeFilestat encode);

// poll_oneoff with the subscription layout given.
using DecodeSubscription = Subscription (*)(const uint8_t *in);
Errno poll_oneoff_as(Call &c, Ptr in, Ptr out, uint32_t n, Ptr nevents, size_t sub_size,
                     DecodeSubscription decode);

}  // namespace corvane::wasi::preview1
