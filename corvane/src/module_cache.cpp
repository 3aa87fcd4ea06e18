/*
 * Turns module bytes into compiled modules and keeps the engine's serialized code on disk for
 * later processes. The key is a SHA-256 digest over the build's settings and the module's bytes,
 * and its hex form is the entry's file name. compile_with_cache looks in the main directory and,
 * when that is not writable, in one for the current user; a miss is compiled and stored in the
 * first writable one. Unusable directories and damaged entries cost a warning and a compile, not
 * the load.
 */
#include "module_cache.h"

#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__linux__)
#include <sys/auxv.h>
#endif

#include "build_id.h"
#include "cache_dir.h"
#include "ffi_utils.h"
#include "wasm_engine.h"

namespace corvane {

namespace {

using Digest = std::array<unsigned char, 32>;
using Bytes = std::span<const unsigned char>;

// An entry: this header, then the engine's serialized code.
struct EntryHeader {
  // The struct is copied to and from the file as raw memory, so field order and sizes are the
  // format: 8 + 4 + 4 + 8 + 32 + 32 = 88 bytes without padding. A change here needs a new kFormat.
  char magic[8];
  std::uint32_t format;
  std::uint32_t header_size;
  std::uint64_t payload_size;
  Digest key;
  Digest payload_digest;
};
constexpr char kMagic[8] = {'C', 'V', 'C', 'O', 'D', 'E', '\r', '\n'};
// Also part of the key, so raising it makes older entries unfindable by name as well as refused by
// their header.
constexpr std::uint32_t kFormat = 1;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kEntryMode = 0644;

// `lock` guards both the directory name and the set of lines already written.
struct CacheState {
  std::mutex lock;
  std::string dir;
  std::set<std::string> warned;
};

CacheState &state() {
  static CacheState *s = new CacheState;
  return *s;
}

void warn_once(const std::string &line) {
  CacheState &s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // The insert reports whether the line is new. Writing happens after the lock is released, so a
    // slow stderr does not hold up other threads.
    if (!s.warned.insert(line).second) return;
  }
  write_stderr("WARNING! Module cache: " + line + "\n");
}

// Hashes the parts as one continuous run of bytes, which spares copying a module behind the
// settings text.
Digest sha256(std::initializer_list<Bytes> parts) {
  struct sha256_ctx ctx;
  sha256_init(&ctx);
  for (Bytes part : parts) sha256_update(&ctx, part.size(), part.data());
  Digest out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Bytes bytes_of(const std::string &text) { return {reinterpret_cast<const unsigned char *>(text.data()), text.size()}; }

std::string hex(const Digest &d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Accepts just the form hex() makes from 32 bytes, so a per-user directory such as user-1000 does
// not count as an entry.
bool is_entry_name(const std::string &name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The instruction-set extensions the compiler may use on this CPU.
std::string cpu_features() {
  std::string out;
  auto add = [&](unsigned v) { out += std::to_string(v) + ","; };
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  // EBX is left out because in this leaf it carries the APIC id, which differs between cores and
  // would change the key from one process to the next.
  if (__get_cpuid(1, &a, &b, &c, &d)) add(c), add(d);
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) add(b), add(c), add(d);
  if (__get_cpuid_count(7, 1, &a, &b, &c, &d)) add(a);
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) add(c), add(d);
  out += "x86";
#elif defined(__linux__)
  add(static_cast<unsigned>(getauxval(AT_HWCAP)));
  add(static_cast<unsigned>(getauxval(AT_HWCAP2)));
  out += "hwcap";
#endif
  return out;
}

// Put together once per process. A change of format, compiler settings, build or CPU gives another
// key, so code made under other conditions is not found at all.
const std::string &code_settings() {
  static const std::string settings =
      "corvane module cache " + std::to_string(kFormat) + "\n" + compiled_code_settings() + "\nbuild " +
      own_build_id() + "\ncpu " + cpu_features() + "\n";
  return settings;
}

// The path takes no part, so equal files at different places share one entry.
Digest key_of(const std::vector<char> &module_bytes) {
  const std::string &settings = code_settings();
  return sha256({bytes_of(settings), {reinterpret_cast<const unsigned char *>(module_bytes.data()), module_bytes.size()}});
}

// The engine's code in an entry, once it is found whole and for this key.
Result<Bytes> entry_code(const FileContents &entry, const Digest &key) {
  EntryHeader header;
  // Must come first: the copy below reads a whole header, and the later size subtraction would
  // wrap around for a shorter entry.
  if (entry.size() < sizeof header) return make_error("it is truncated");
  std::memcpy(&header, entry.data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.format != kFormat ||
      header.header_size != sizeof header)
    return make_error("it is not an entry of this format");
  // An entry of 1088 bytes must announce a payload of exactly 1000.
  if (header.payload_size != entry.size() - sizeof header) return make_error("it is truncated");
  // Catches an intact entry that lies under another entry's name.
  if (header.key != key) return make_error("it holds another module");
  Bytes payload(entry.data() + sizeof header, entry.size() - sizeof header);
  // Comes last because it reads the entire payload, while the checks above look only at the
  // header.
  if (sha256({payload}) != header.payload_digest) return make_error("it is corrupt");
  // The result points into `entry`, which must outlive it.
  return payload;
}

// Failures here only warn, because the caller already has a working module.
void store(const CacheDir &cache, const std::string &name, const Digest &key, const wasmtime_module_t *module) {
  Result<EngineBytes> code = serialize_module(module);
  if (!code) {
    warn_once("can't serialize a module for `" + cache.path() + "`: " + code.error());
    return;
  }
  EntryHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.format = kFormat;
  header.header_size = sizeof header;
  Bytes payload = code->bytes();
  header.payload_size = payload.size();
  header.key = key;
  header.payload_digest = sha256({payload});
  // Header and code go out as two pieces, so the code need not be copied into one buffer.
  const Bytes parts[] = {Bytes(reinterpret_cast<const unsigned char *>(&header), sizeof header), payload};
  Result<void> written = cache.replace(name, parts, kEntryMode);
  if (!written) {
    warn_once("can't store in `" + cache.path() + "`: " + written.error());
    return;
  }
  cache.evict(kModuleCacheMaxBytes, name, is_entry_name);
}

Result<CompiledModule> compile_fresh(wasm_engine_t *engine, const std::vector<char> &bytes, const std::string &path) {
  Result<ModulePtr> module = compile_module_bytes(engine, bytes, path);
  if (!module) return std::move(module).take_error();
  return CompiledModule{std::move(module).value(), false};
}

}  // namespace

void set_module_cache_dir(std::string dir) {
  CacheState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.dir = std::move(dir);
}

std::string module_cache_dir() {
  CacheState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Returns a copy, so a compile keeps using one directory even if the setting changes meanwhile.
  return s.dir;
}

Result<CompiledModule> compile_with_cache(wasm_engine_t *engine, const std::vector<char> &bytes,
                                          const std::string &path) {
  std::string dir = module_cache_dir();
  if (dir.empty()) return compile_fresh(engine, bytes, path);
  Result<CacheDir> main_dir = CacheDir::open(dir, kDirMode);
  if (!main_dir) {
    warn_once("not using `" + dir + "`: " + main_dir.error() + "; modules are compiled afresh");
    return compile_fresh(engine, bytes, path);
  }
  std::vector<CacheDir> dirs;
  dirs.push_back(std::move(main_dir).value());
  if (!dirs[0].writable()) {
    // Another user's entries are read; this user's own are kept beneath, in
    // a directory made for it by the owner.
    std::string own = dirs[0].path() + "/" + user_dir_name(::geteuid());
    struct stat st;
    // A missing directory is normal and passes silently. lstat does not follow links, so even a
    // dangling link counts as present and gets a warning when it can't be opened.
    if (::lstat(own.c_str(), &st) == 0) {
      Result<CacheDir> opened = CacheDir::open(own, kDirMode);
      if (opened)
        dirs.push_back(std::move(opened).value());
      else
        warn_once("not using `" + own + "`: " + opened.error() + "; modules are compiled afresh");
    }
  }

  Digest key = key_of(bytes);
  std::string name = hex(key);
  // Collected instead of written at once, because the lines say the module was compiled afresh.
  // They stay unsaid if the second directory has a good entry or the compile fails.
  std::vector<std::string> refused;
  for (const CacheDir &cache : dirs) {
    Result<std::optional<FileContents>> found = cache.read(name);
    if (!found) {
      refused.push_back("ignoring `" + cache.path() + "/" + name + "` (for `" + path + "`): " + found.error());
      continue;
    }
    if (!found->has_value()) continue;
    Result<Bytes> code = entry_code(**found, key);
    if (!code) {
      refused.push_back("ignoring `" + cache.path() + "/" + name + "` (for `" + path + "`): " + code.error());
      continue;
    }
    // Whole and made by this build: the engine only refuses it for a reason
    // of its own (a pool's limits), which a compile would meet as well.
    Result<ModulePtr> module = deserialize_module(engine, code->data(), code->size());
    if (!module) return std::move(module).take_error();
    cache.touch(name);
    return CompiledModule{std::move(module).value(), true};
  }

  Result<CompiledModule> compiled = compile_fresh(engine, bytes, path);
  if (!compiled) return compiled;
  for (const std::string &line : refused) warn_once(line + "; compiled afresh");
  // One copy is enough: the main directory when it is writable, otherwise the user's own. With
  // neither writable the module is used without being stored.
  for (const CacheDir &cache : dirs) {
    if (!cache.writable()) continue;
    store(cache, name, key, compiled->module.get());
    break;
  }
  return compiled;
}

std::string user_dir_name(uid_t uid) { return "user-" + std::to_string(uid); }

namespace {
// Plain tallies that guard no other data, so relaxed ordering is enough; the two numbers may come
// from slightly different moments.
std::atomic<uint64_t> cache_hits{0};
std::atomic<uint64_t> cache_misses{0};
}  // namespace

Result<ModulePtr> compile_module_cached(wasm_engine_t *engine, const std::vector<char> &file, const std::string &path) {
  Result<CompiledModule> compiled = compile_with_cache(engine, file, path);
  // A failed compile counts as neither hit nor miss.
  if (!compiled) return std::move(compiled).take_error();
  (compiled->from_cache ? cache_hits : cache_misses).fetch_add(1, std::memory_order_relaxed);
  return std::move(compiled->module);
}

ModuleCacheStats module_cache_stats() {
  return ModuleCacheStats{cache_hits.load(std::memory_order_relaxed), cache_misses.load(std::memory_order_relaxed)};
}

}  // namespace corvane
