// The exported C functions: convert the arguments, call one operation, turn
// its outcome into the C result and, on failure, one line on standard error.
#include "corvane.h"

#include <cstdlib>
#include <new>
#include <string>

#include "registry/config.h"
#include "registry/execution_ctx.h"
#include "run/execution_run.h"
#include "c_api/ffi_utils.h"
#include "base/messages.h"
#include "registry/module.h"
#include "cache/module_cache.h"
#include "bounds/run_files.h"
#include "engine/trap_signals.h"

using namespace corvane;

namespace {

// No exception may cross the C boundary.
template <typename F>
auto guarded(F &&body) noexcept -> decltype(body()) {
  // An exception thrown from inside a handler would still not reach the C caller, because noexcept
  // ends the process there. Neither handler returns a value, so both rely on fatal() not coming
  // back.
  try {
    return body();
  } catch (const std::bad_alloc &) {
    fatal("FATAL! Memory exhausted!");
  } catch (...) {
    fatal("FATAL! Unexpected internal failure!");
  }
}

// Puts the text between quotes as it stands and escapes nothing. Text that needs escaping, such as
// an error with line breaks in it, goes through render_quoted instead.
std::string q(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  return quoted;
}

// The calling thread's last failure line, for wasm_last_error_get().
thread_local std::string last_failure;

// Whether the calling thread's last failure repeated one already reported
// (a module file that failed to load and has not changed since): its line
// is not written again.
thread_local bool t_last_failure_repeated = false;
// The module path of the calling thread's last repeated load failure.
thread_local std::string t_repeated_load_path;

// Writes a failure line (given without its newline) to standard error,
// unless it repeats one.
void report_failure(std::string line, bool repeated = false) {
  // Set on each failure, so a fresh failure clears the mark of a repeated one. A call that
  // succeeds doesn't come here and leaves both the mark and last_failure as they were.
  t_last_failure_repeated = repeated;
  if (!repeated) write_stderr(line + "\n");
  // The prefix is cut only after the line has been written, so standard error shows it and
  // wasm_last_error_get() doesn't: "ERROR! C-API: Couldn't set timeout" is kept as "Couldn't set
  // timeout". A line without the prefix is kept whole.
  constexpr std::string_view prefix = "ERROR! C-API: ";
  if (std::string_view(line).substr(0, prefix.size()) == prefix) line.erase(0, prefix.size());
  // Stored for a repeated failure too: the line is missing from standard error, but the caller can
  // still ask for it.
  last_failure = std::move(line);
}

// A load's result; a failure repeated from an unchanged file writes no line.
int load_status(std::string_view path, uint64_t max_memory) {
  auto result = load_module(path, max_memory);
  if (result) return 0;
  bool repeated = last_load_failure_repeated();
  // Remembered for wasm_config_module_set, which fails next when a host goes on after this
  // failure. A new failure clears the path, but a successful load returns before this line and
  // leaves an older path in place, so the reader must also check that the module isn't loaded.
  t_repeated_load_path = repeated ? std::string(path) : std::string();
  report_failure("ERROR! C-API: Couldn't load Wasm module at " + q(path) + ": " + result.error(), repeated);
  return -1;
}

// Turns a result into 0 or -1 and reports a failure as `line_start` followed by the error, so
// `line_start` has to end with its own ": ". Most callers test the result themselves first, which
// spares them building the message on success.
int status(const Result<void> &result, const std::string &line_start) {
  if (result) return 0;
  report_failure(line_start + result.error());
  return -1;
}

// The outcome of the last run on this thread, failed runs included. Both are per thread, so a host
// has to ask on the thread that made the run.
thread_local bool t_last_run_timed_out = false;
thread_local wasm_run_report t_last_run_report{};

// The switch has no default, so a compiler that checks switches over enums can point out a
// RunCause added without a case here. Until it gets one, such a cause would leave out.cause at its
// zero value.
wasm_run_report to_c_report(const RunReport &report) {
  wasm_run_report out{};
  switch (report.cause) {
    case RunCause::kNone: out.cause = WASM_RUN_OK; break;
    case RunCause::kTrap: out.cause = WASM_RUN_TRAP; break;
    case RunCause::kExitStatus: out.cause = WASM_RUN_EXIT_STATUS; break;
    case RunCause::kTimeLimit: out.cause = WASM_RUN_TIME_LIMIT; break;
    case RunCause::kMemoryLimit: out.cause = WASM_RUN_MEMORY_LIMIT; break;
    case RunCause::kOutputLimit: out.cause = WASM_RUN_OUTPUT_LIMIT; break;
    case RunCause::kOther: out.cause = WASM_RUN_OTHER; break;
  }
  // Lets a caller tell a status of 0 from no status: the first gives exited 1 and exit_status 0,
  // the second exited 0 and exit_status 0. So exit_status means something only when exited is 1.
  out.exited = report.exit_status ? 1 : 0;
  out.exit_status = report.exit_status.value_or(0);
  out.on_demand = report.on_demand ? 1 : 0;
  out.duration_ns = report.duration_ns;
  out.stdin_bytes = report.stdin_bytes;
  out.stdout_bytes = report.stdout_bytes;
  return out;
}

// Shared by the config setters whose message needs only the setting's name, `what`. `set` gets the
// converted id and runs inside guarded(), so it may convert further arguments itself.
template <typename Set>
int set_limit(const char *config_id, const char *what, Set &&set) {
  return guarded([&] {
    auto id = const_char_to_text(config_id);
    auto result = set(id);
    return result ? 0 : status(result, std::string("ERROR! C-API: Couldn't set ") + what + " for Wasm config " + q(id) + ": ");
  });
}

int config_bound_set(const char *config_id, Bound bound, uint64_t value) {
  return set_limit(config_id, bound_name(bound),
                   [&](std::string_view id) { return set_config_bound(id, bound, value); });
}

// Does for an execution context what config_bound_set does for a config. It builds its own message
// because set_limit's wording names a Wasm config.
int executionctx_bound_set(const char *executionctx_id, Bound bound, uint64_t value) {
  return guarded([&] {
    auto id = const_char_to_text(executionctx_id);
    auto result = set_execution_ctx_bound(id, bound, value);
    return result ? 0
                  : status(result, std::string("ERROR! C-API: Couldn't set ") + bound_name(bound) +
                                       " for Wasm execution context " + q(id) + ": ");
  });
}

}  // namespace

extern "C" {

int tessaro_module_load(const char *path) {
  // Hosts set up their signal handlers and limits while they configure.
  recheck_trap_handlers();
  // Makes the next run read RLIMIT_NOFILE again. Without it, a limit the host changed less than
  // kFilesRereadNs after the last reading would go unnoticed until that time is over.
  recheck_files_limit();
  return guarded([&] {
    return load_status(const_char_to_text(path), 0);
  });
}

int wasm_config_create(const char *config_id) {
  recheck_trap_handlers();
  recheck_files_limit();
  return guarded([&] {
    auto id = const_char_to_text(config_id);
    auto result = create_config(id);
    return result ? 0 : status(result, "ERROR! C-API: Couldn't create Wasm Config " + q(id) + ": ");
  });
}

int wasm_config_module_set(const char *config_id, const char *module_id) {
  return guarded([&] {
    auto id = const_char_to_text(config_id);
    auto module = const_char_to_text(module_id);
    auto result = set_config_module(id, module);
    // All three conditions are needed. The first keeps an empty module id, which is also what a
    // null pointer becomes, from matching the cleared path; the second ties the failure to the
    // same file; the third rules out a module that a later load brought in after all.
    if (result) return 0;
    // A module that is missing because its failed load was just repeated.
    bool repeated = !t_repeated_load_path.empty() && t_repeated_load_path == module && !module_is_loaded(module);
    // The call returns -1 either way. If loading /a.wasm fails twice with the file unchanged, the
    // second load writes no line, and neither does setting /a.wasm on a config right after it.
    report_failure("ERROR! C-API: Couldn't set Wasm module " + q(module) + " for Wasm Config " + q(id) + ": " +
                       result.error(),
                   repeated);
    return -1;
  });
}

int wasm_config_arg_add(const char *config_id, const char *arg) {
  return guarded([&] {
    auto id = const_char_to_text(config_id);
    auto a = const_char_to_text(arg);
    auto result = add_config_arg(id, a);
    return result ? 0 : status(result, "ERROR! C-API: Couldn't add arg " + q(a) + " for Wasm config " + q(id) + ": ");
  });
}

int wasm_config_env_add(const char *config_id, const char *name, const char *value) {
  return guarded([&] {
    auto id = const_char_to_text(config_id);
    auto n = const_char_to_text(name);
    // The name must be UTF-8, but the value is taken as raw bytes, so one in another encoding is
    // passed on whole instead of turning into an empty string. The failure message names only the
    // variable.
    auto v = const_char_to_bytes(value);
    auto result = add_config_env(id, n, v);
    return result ? 0 : status(result, "ERROR! C-API: Couldn't add env " + q(n) + " for Wasm config " + q(id) + ": ");
  });
}

int wasm_config_dir_add(const char *config_id, const char *dir) {
  return guarded([&] {
    auto id = const_char_to_text(config_id);
    auto d = const_char_to_text(dir);
    auto result = add_config_dir(id, d);
    return result ? 0 : status(result, "ERROR! C-API: Couldn't add dir " + q(d) + " for Wasm config " + q(id) + ": ");
  });
}

int wasm_config_mapdir_add(const char *config_id, const char *map, const char *dir) {
  return guarded([&] {
    auto id = const_char_to_text(config_id);
    auto m = const_char_to_text(map);
    auto d = const_char_to_text(dir);
    auto result = add_config_mapdir(id, m, d);
    return result ? 0
                  : status(result, "ERROR! C-API: Couldn't add mapdir " + q(m) + " " + q(d) + " for Wasm config " +
                                       q(id) + ": ");
  });
}

// Returns null in two cases: on a failure, which is reported, and when the lookup succeeds without
// finding a mapping, which isn't. In the second case wasm_last_error_get() still gives the line of
// some earlier failure, if there was one.
const char *wasm_config_get_mapped_path(const char *config_id, const char *path) {
  return guarded([&]() -> const char * {
    auto id = const_char_to_text(config_id);
    auto p = const_char_to_text(path);
    auto result = get_mapped_path(id, p);
    if (!result) {
      report_failure("ERROR! C-API: Got error while finding mapped path for '" + std::string(p) + "'! " +
                   render_quoted(result.error()));
      return nullptr;
    }
    if (!result.value()) return nullptr;
    return text_to_const_char(*result.value());
  });
}

// Returns a string on failure too: the error line with its prefix in place of the new context's
// id. A null check therefore doesn't detect a failure; the caller has to look at the text.
const char *wasm_executionctx_create_from_config(const char *config_id) {
  return guarded([&] {
    auto id = const_char_to_text(config_id);
    auto result = create_execution_ctx(id);
    if (result) return text_to_const_char(result.value());
    std::string line = "ERROR! C-API: Can't build new Wasm execution context from Wasm config: '" + std::string(id) +
                       "'! " + render_quoted(result.error());
    // Passes a copy, since report_failure takes its line by value and cuts the prefix from it,
    // while the caller gets the whole line below.
    report_failure(line);
    return text_to_const_char(line);
  });
}

int wasm_executionctx_deallocate(const char *executionctx_id) {
  return guarded([&] {
    auto id = const_char_to_text(executionctx_id);
    Result<ExecutionCtxPtr> removed = remove_execution_ctx(id);
    if (removed) {
      // Lets go of the context here, still inside guarded(), so that what its clean-up may throw
      // is caught as well.
      removed.value().reset();
      return 0;
    }
    report_failure("ERROR! C-API: Couldn't deallocate Wasm execution context " + q(id) + ": " + removed.error());
    return -1;
  });
}

int wasm_executionctx_env_add(const char *executionctx_id, const char *name, const char *value) {
  return guarded([&] {
    auto id = const_char_to_text(executionctx_id);
    auto n = const_char_to_text(name);
    auto v = const_char_to_bytes(value);
    auto result = add_execution_ctx_env(id, n, v);
    // Values carry cookies and credentials: they never reach a log.
    return result ? 0
                  : status(result, "ERROR! C-API: Couldn't add env " + q(n) + "=\"<withheld>\" for Wasm execution context " +
                                       q(id) + ": ");
  });
}

int wasm_executionctx_env_block_add(const char *executionctx_id, const char *block, uint64_t size) {
  return guarded([&] {
    auto id = const_char_to_text(executionctx_id);
    // The size is explicit, so the block may contain NUL bytes. A null block of size 0 is accepted
    // as an empty view; a null block with a size is refused before anything reads through it.
    Result<void> result = block == nullptr && size != 0
                              ? make_error("the block is NULL")
                              : add_execution_ctx_env_block(id, std::string_view(block, static_cast<std::size_t>(size)));
    return result ? 0 : status(result, "ERROR! C-API: Couldn't add env block for Wasm execution context " + q(id) + ": ");
  });
}

int wasm_executionctx_stdin_set(const char *executionctx_id, const char *bytes, uint64_t count) {
  return guarded([&] {
    auto id = const_char_to_text(executionctx_id);
    // A lambda, so that the text is built only when one of the two failures below needs it.
    auto line_start = [&] { return "ERROR! C-API: Couldn't set stdin for Wasm execution context " + q(id) + ": "; };
    if (bytes == nullptr && count > 0)
      return status(make_error("a NULL buffer can't hold " + std::to_string(count) + " bytes"), line_start());
    StdinBytes copy;
    // The bytes are copied, so the caller may reuse or free its buffer once this returns. With a
    // count of 0 `copy` stays null, whether or not `bytes` is.
    if (count > 0) copy = std::make_shared<const std::vector<char>>(bytes, bytes + count);
    auto result = set_execution_ctx_stdin(id, std::move(copy));
    return result ? 0 : status(result, line_start());
  });
}

int wasm_executionctx_run(const char *executionctx_id, const char **output, uint32_t *output_len) {
  return guarded([&] {
    auto id = const_char_to_text(executionctx_id);
    RunReport report;
    Result<RunOutput> result = run_execution_ctx(id, &report);
    // Recorded before the result is looked at, so that the report of a failed run can be read too.
    // The report starts out fresh for each call, and nothing of the previous run carries over.
    t_last_run_timed_out = report.timed_out;
    t_last_run_report = to_c_report(report);
    if (!result) {
      std::string line =
          "ERROR! C-API: Can't run Wasm execution context '" + std::string(id) + "'! " + render_quoted(result.error());
      report_failure(line);
      return -1;
    }
    RunOutput &out = result.value();
    // The length goes out as a uint32_t, so output of 4294967296 bytes or more can't be described
    // and the call fails, although the run itself succeeded and its report says so. The default
    // output bound is UINT32_MAX, so this takes a larger configured one.
    if (out.size() > UINT32_MAX) {
      std::string line = "ERROR! C-API: Couldn't cast Wasm module's output length (" + std::to_string(out.size()) +
                         ") into a C `unsigned long int` type! out of range integral type conversion attempted";
      report_failure(line);
      return -1;
    }
    if (output_len != nullptr) *output_len = static_cast<uint32_t>(out.size());
    // The caller owns the buffer from here on. With a null `output` nothing is released and the
    // buffer stays with `result`. On the failure paths above, neither out parameter is written.
    if (output != nullptr) *output = out.release();
    return 0;
  });
}

int wasm_executionctx_stderr_handler_set(const char *executionctx_id, wasm_stderr_handler_t handler, void *data) {
  return guarded([&] {
    auto id = const_char_to_text(executionctx_id);
    // Only the pointer `data` is passed on, not what it points to, so that has to stay valid for
    // as long as the context may call the handler. The same goes for the stdout handler and the
    // stdin reader below.
    auto result = set_execution_ctx_stderr_handler(id, StderrHandler{handler, data});
    return result ? 0 : status(result, "ERROR! C-API: Couldn't set stderr handler for Wasm execution context " + q(id) + ": ");
  });
}

int wasm_executionctx_stdout_handler_set(const char *executionctx_id, wasm_stdout_handler_t handler, void *data) {
  return guarded([&] {
    auto id = const_char_to_text(executionctx_id);
    auto result = set_execution_ctx_stdout_handler(id, StdoutHandler{handler, data});
    return result ? 0 : status(result, "ERROR! C-API: Couldn't set stdout handler for Wasm execution context " + q(id) + ": ");
  });
}

int wasm_executionctx_stdin_reader_set(const char *executionctx_id, wasm_stdin_reader_t reader, void *data) {
  return guarded([&] {
    auto id = const_char_to_text(executionctx_id);
    auto result = set_execution_ctx_stdin_reader(id, wasi::StdinReader{reader, data});
    return result ? 0 : status(result, "ERROR! C-API: Couldn't set stdin reader for Wasm execution context " + q(id) + ": ");
  });
}

void wasm_return_const_char_ownership(const void *ptr) { give_up_output(ptr); }

// Extensions

int wasm_config_timeout_set(const char *config_id, uint64_t milliseconds) {
  return config_bound_set(config_id, Bound::kTimeout, milliseconds);
}

int wasm_config_max_memory_set(const char *config_id, uint64_t bytes) {
  return config_bound_set(config_id, Bound::kMaxMemory, bytes);
}

int wasm_config_max_output_set(const char *config_id, uint64_t bytes) {
  return config_bound_set(config_id, Bound::kMaxOutput, bytes);
}

// With a soft limit of 1024 descriptors and 4 run threads, a count of 0 gives each run 512 / 4 =
// 128, while a count of 1000 is cut to 512, half the limit. A configured count isn't divided among
// the threads.
int wasm_config_max_files_set(const char *config_id, uint64_t count) {
  return config_bound_set(config_id, Bound::kMaxFiles, count);
}

int wasm_executionctx_threads_set(uint32_t threads) {
  return guarded([&] {
    // Applies to the whole process, not to one context. 0 counts as 1, which keeps the division in
    // run_max_files valid.
    set_run_threads(threads);
    return 0;
  });
}

int wasm_config_entry_set(const char *config_id, const char *function) {
  return set_limit(config_id, "entry function", [&](std::string_view id) {
    return set_config_entry(id, const_char_to_text(function));
  });
}

int wasm_config_unknown_imports_trap_set(const char *config_id, int trap) {
  return set_limit(config_id, "unknown imports", [&](std::string_view id) {
    return set_config_trap_unknown_imports(id, trap != 0);
  });
}

int wasm_executionctx_timeout_set(const char *executionctx_id, uint64_t milliseconds) {
  return executionctx_bound_set(executionctx_id, Bound::kTimeout, milliseconds);
}

// Keeps its answer until the next run on this thread, and is 0 before the first.
int wasm_executionctx_last_run_timed_out(void) { return t_last_run_timed_out ? 1 : 0; }

int wasm_executionctx_max_memory_set(const char *executionctx_id, uint64_t bytes) {
  return executionctx_bound_set(executionctx_id, Bound::kMaxMemory, bytes);
}

int wasm_executionctx_max_output_set(const char *executionctx_id, uint64_t bytes) {
  return executionctx_bound_set(executionctx_id, Bound::kMaxOutput, bytes);
}

int wasm_executionctx_max_files_set(const char *executionctx_id, uint64_t count) {
  return executionctx_bound_set(executionctx_id, Bound::kMaxFiles, count);
}

// Unlike tessaro_module_load, this asks for no recheck of the trap handlers or of the descriptor
// limit.
int wasm_module_load_bounded(const char *path, uint64_t max_memory) {
  return guarded([&] {
    return load_status(const_char_to_text(path), max_memory);
  });
}

int wasm_config_remove(const char *config_id) {
  return guarded([&] {
    auto id = const_char_to_text(config_id);
    auto result = remove_config(id);
    return result ? 0 : status(result, "ERROR! C-API: Couldn't remove Wasm config " + q(id) + ": ");
  });
}

int wasm_config_preopen_root_add(const char *config_id, const char *dir) {
  return guarded([&] {
    auto id = const_char_to_text(config_id);
    auto d = const_char_to_text(dir);
    auto result = add_config_preopen_root(id, d);
    return result ? 0
                  : status(result, "ERROR! C-API: Couldn't add preopen root " + q(d) + " for Wasm config " + q(id) +
                                       ": ");
  });
}

int wasm_module_cache_dir_set(const char *dir) {
  return guarded([&] {
    // A null `dir`, or one that isn't valid UTF-8, arrives here as an empty string, and the call
    // still returns 0.
    set_module_cache_dir(std::string(const_char_to_text(dir)));
    return 0;
  });
}

void wasm_module_cache_stats_get(uint64_t *hits, uint64_t *misses) {
  ModuleCacheStats stats = module_cache_stats();
  if (hits != nullptr) *hits = stats.hits;
  if (misses != nullptr) *misses = stats.misses;
}

void wasm_message_handler_set(wasm_message_handler_t handler, void *data) {
  guarded([&] { set_message_handler(MessageHandler{handler, data}); });
}

int wasm_executionctx_last_run_report_get(struct wasm_run_report *report) {
  if (report == nullptr) return -1;
  *report = t_last_run_report;
  return 0;
}
// Speaks of the last failure on this thread, not of the last call: a success in between doesn't
// reset it.
int wasm_last_error_repeated(void) { return t_last_failure_repeated ? 1 : 0; }

const char *wasm_last_error_get(void) {
  return guarded([]() -> const char * {
    if (last_failure.empty()) return nullptr;
    // Each call makes a new copy, so a later failure doesn't change a string the caller already
    // holds.
    return text_to_const_char(last_failure);
  });
}

}  // extern "C"
