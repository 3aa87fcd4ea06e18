// corvane-run: runs a Wasm module once, the way a request would.
//
//   corvane-run [--dir DIR]... [--mapdir GUEST::HOST]... [--env NAME=VALUE]...
//               [--stdin FILE] [--timeout TIME] [--max-memory BYTES]
//               [--max-output BYTES] [--max-files COUNT] [--cache-dir DIR|none]
//               [--invoke FUNCTION] [--trap-unknown-imports] MODULE [ARG]...
//
// --invoke calls FUNCTION instead of `_start`, after `_initialize` when the
// module exports it; an i32 it returns is the exit status.
// --trap-unknown-imports lets imports the host lacks trap when called
// instead of refusing the module.
//
// Compiled modules are kept in --cache-dir (default: $XDG_CACHE_HOME/corvane,
// or ~/.cache/corvane). The guest's standard output is written to ours as
// the guest writes it; without --stdin the guest reads our standard input.
//
// Exits with the guest's exit status (0 when `_start` returns, N after
// proc_exit(N) or when the invoked function returns N), 124 when the run
// reached its time limit; any other failure prints the library's message and
// exits 125.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "bounds/run_limits.h"
#include "registry/execution_ctx.h"
#include "run/execution_run.h"
#include "c_api/ffi_utils.h"
#include "registry/module.h"
#include "cache/module_cache.h"

using namespace corvane;

namespace {

constexpr int kFailure = 125;
constexpr int kTimedOut = 124;  // as timeout(1)

// "--max-memory" for the bound "max memory".
std::string option_of(const BoundInfo &row) {
  std::string option = std::string("--") + row.name;
  for (char &c : option)
    if (c == ' ') c = '-';
  return option;
}

// "--max-memory BYTES".
std::string option_with_value(const BoundInfo &row) {
  return option_of(row) + " " + bounds::syntax_text(row.syntax).placeholder;
}

std::string usage_line() {
  std::string line =
      "usage: corvane-run [--dir DIR]... [--mapdir GUEST::HOST]... [--env NAME=VALUE]... [--stdin FILE] ";
  // Appended piece by piece: "[" + std::string&& trips GCC 12's -Wrestrict at -O3.
  for (const BoundInfo &row : kBoundInfo) {
    line += '[';
    line += option_with_value(row);
    line += "] ";
  }
  return line + "[--cache-dir DIR|none] [--invoke FUNCTION] [--trap-unknown-imports] MODULE [ARG]...\n";
}

std::string help_text() {
  std::string text =
      "Runs a WebAssembly (WASI) module once. Its standard output and error are ours, as it writes them;\n"
      "it reads our standard input unless --stdin is given. Exits with the guest's status, 124 at the time\n"
      "limit, 125 on any other failure.\n"
      "\n"
      "  --dir DIR              let the module open DIR under the same path\n"
      "  --mapdir GUEST::HOST   let the module open HOST under GUEST\n"
      "  --env NAME=VALUE       add an environment variable\n"
      "  --stdin FILE           standard input from FILE (- for ours, read whole first)\n";
  for (const BoundInfo &row : kBoundInfo) {
    std::string option = option_with_value(row);
    option.resize(std::max<std::size_t>(option.size(), 22), ' ');
    text += "  " + option + " " + row.help + "\n";
  }
  return text +
         "  --cache-dir DIR|none   where compiled modules are kept\n"
         "  --invoke FUNCTION      call FUNCTION (after _initialize, if exported) instead of _start;\n"
         "                         an i32 it returns is the exit status\n"
         "  --trap-unknown-imports imports the host lacks trap when called instead of refusing the module\n"
         "  --help                 this text\n";
}

int usage(const std::string &message) {
  std::fprintf(stderr, "corvane-run: %s\n%s", message.c_str(), usage_line().c_str());
  return kFailure;
}

// The bound an option sets, or nullptr.
const BoundInfo *bound_option(std::string_view arg) {
  for (const BoundInfo &row : kBoundInfo)
    if (arg == option_of(row)) return &row;
  return nullptr;
}

bool read_all(const char *path, std::vector<char> &out) {
  corvane::UniqueFd file;
  int fd = STDIN_FILENO;
  if (std::strcmp(path, "-") != 0) {
    file.reset(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    fd = file.get();
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// The guest's output goes straight to ours; a failed write (a reader that
// went away) ends the run.
int write_stdout(void *, const char *bytes, std::size_t count) {
  if (count == 0) return 0;
  return corvane::write_all(STDOUT_FILENO, bytes, count) == 0 ? 0 : 1;
}

int64_t read_stdin(void *, char *buffer, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::string default_cache_dir() {
  const char *xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/corvane";
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/corvane";
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  WasmConfig config;
  config.config_id = "corvane-run";
  std::vector<char> stdin_bytes;
  bool stdin_given = false;
  std::string cache_dir = default_cache_dir();
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(usage_line().c_str(), stdout);
      std::fputs(help_text().c_str(), stdout);
      return 0;
    } else if (arg == "--dir") {
      const char *v = value();
      if (!v) return usage("--dir needs a directory");
      config.dirs.emplace_back(v);
    } else if (arg == "--mapdir") {
      const char *v = value();
      std::string_view s = v ? v : "";
      std::size_t sep = s.find("::");
      if (sep == std::string_view::npos) return usage("--mapdir needs GUEST::HOST");
      config.mapdirs.emplace_back(std::string(s.substr(0, sep)), std::string(s.substr(sep + 2)));
    } else if (arg == "--env") {
      const char *v = value();
      std::string_view s = v ? v : "";
      std::size_t eq = s.find('=');
      if (eq == std::string_view::npos) return usage("--env needs NAME=VALUE");
      config.envs.emplace_back(std::string(s.substr(0, eq)), std::string(s.substr(eq + 1)));
    } else if (arg == "--stdin") {
      const char *v = value();
      if (!v) return usage("--stdin needs a file");
      stdin_given = true;
      if (!read_all(v, stdin_bytes)) {
        std::fprintf(stderr, "corvane-run: can't read %s: %s\n", v, corvane::errno_text(errno).c_str());
        return kFailure;
      }
    } else if (arg == "--cache-dir") {
      const char *v = value();
      if (!v || !*v) return usage("--cache-dir needs a directory or none");
      cache_dir = std::strcmp(v, "none") == 0 ? "" : v;
    } else if (const BoundInfo *bound = bound_option(arg)) {
      const char *v = value();
      std::optional<uint64_t> parsed = v ? bounds::parse(bound->syntax, v) : std::nullopt;
      if (!parsed)
        return usage(option_of(*bound) + " needs " + bounds::syntax_text(bound->syntax).in_words);
      config.limits[bound->bound] = *parsed;
    } else if (arg == "--invoke") {
      const char *v = value();
      if (!v || !*v) return usage("--invoke needs a function name");
      config.entry.function = v;
    } else if (arg == "--trap-unknown-imports") {
      config.entry.trap_unknown_imports = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return usage("unknown option");
    } else {
      break;
    }
  }
  if (i >= argc) return usage("no module given");
  config.module_id = argv[i++];
  for (; i < argc; ++i) config.args.emplace_back(argv[i]);

  set_module_cache_dir(cache_dir);
  Result<void> loaded = load_module(config.module_id, config.limits.max_memory);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return kFailure;
  }

  ExecutionCtxPtr ctx = make_execution_ctx(config, generate_execution_ctx_id());
  if (stdin_given)
    ctx->stdin = std::make_shared<const std::vector<char>>(std::move(stdin_bytes));
  else
    ctx->stdin_reader = wasi::StdinReader{read_stdin, nullptr};
  ctx->stdout_buf->handler = StdoutHandler{write_stdout, nullptr};
  RunReport report;
  Result<void> ran = run_module_instance(*ctx, &report);

  if (report.exit_status) return *report.exit_status & 0xFF;
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return report.timed_out ? kTimedOut : kFailure;
  }
  return 0;
}
