// corvane-run: runs a Wasm module once, the way a request would.
//
//   corvane-run [--dir DIR]... [--mapdir GUEST::HOST]... [--env NAME=VALUE]...
//               [--stdin FILE] MODULE [ARG]...
//
// Exits with the guest's exit status (0 when `_start` returns, N after
// proc_exit(N)); any other failure prints the library's message and exits 125.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "execution_ctx.h"
#include "ffi_utils.h"
#include "module.h"

using namespace corvane;

namespace {

constexpr int kFailure = 125;

int usage(const char *message) {
  std::fprintf(stderr,
               "corvane-run: %s\n"
               "usage: corvane-run [--dir DIR]... [--mapdir GUEST::HOST]... [--env NAME=VALUE]... "
               "[--stdin FILE] MODULE [ARG]...\n",
               message);
  return kFailure;
}

bool read_all(const char *path, std::vector<char> &out) {
  int fd = std::strcmp(path, "-") == 0 ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (fd != STDIN_FILENO) ::close(fd);
      return n == 0;
    }
    out.insert(out.end(), chunk, chunk + n);
  }
}

bool write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  WasmConfig config;
  config.config_id = "corvane-run";
  std::vector<char> stdin_bytes;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--") {
      ++i;
      break;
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
      if (!read_all(v, stdin_bytes)) {
        std::fprintf(stderr, "corvane-run: can't read %s: %s\n", v, std::strerror(errno));
        return kFailure;
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return usage("unknown option");
    } else {
      break;
    }
  }
  if (i >= argc) return usage("no module given");
  config.module_id = argv[i++];
  for (; i < argc; ++i) config.args.emplace_back(argv[i]);

  Result<void> loaded = load_module(config.module_id);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return kFailure;
  }

  ExecutionCtxPtr ctx = make_execution_ctx(config, generate_execution_ctx_id());
  ctx->stdin = std::make_shared<const std::vector<char>>(std::move(stdin_bytes));
  std::optional<int32_t> exit_status;
  Result<void> ran = run_execution_ctx(*ctx, &exit_status);

  const ByteBuffer &out = ctx->stdout_buf->bytes;
  write_all(STDOUT_FILENO, out.data(), out.size());
  if (exit_status) return *exit_status & 0xFF;
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return kFailure;
  }
  return 0;
}
