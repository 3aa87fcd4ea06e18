#include "cache/module_cache.h"

#include <nettle/umac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__linux__)
#include <sys/auxv.h>
#endif

#include "cache/build_id.h"
#include "cache/cache_dir.h"
#include "base/errno_text.h"
#include "base/guarded_dirs.h"
#include "base/hex.h"
#include "base/messages.h"

namespace corvane {

namespace {

using Digest = std::array<unsigned char, 32>;
using Bytes = std::span<const unsigned char>;

// An entry: the engine's serialized code, then this trailer (the engine maps
// the file as it is and reads its own bytes from the start). `mac` is a
// UMAC-128, under a key drawn from the directory's secret and the entry's own
// random nonce, of the code and the trailer (with `mac` zero): only a holder
// of the secret can make an entry that is loaded, and the secret is readable
// by the directory's owner alone.
struct EntryTrailer {
  char magic[8];
  std::uint32_t format;
  std::uint32_t trailer_size;
  std::uint64_t payload_size;
  Digest key;
  std::array<unsigned char, UMAC_MAX_NONCE_SIZE> nonce;
  std::array<unsigned char, UMAC128_DIGEST_SIZE> mac;
};
constexpr char kMagic[8] = {'C', 'V', 'C', 'O', 'D', 'E', '\r', '\n'};
constexpr char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
constexpr std::uint32_t kFormat = 3;
constexpr mode_t kEntryMode = 0644;
constexpr mode_t kKeyMode = 0600;
constexpr const char *kKeyName = "key";
using Secret = std::array<unsigned char, 32>;

struct CacheState {
  std::mutex lock;
  std::string dir;
  // Read (or made) when the directory is set, so that a process that drops
  // its privileges afterwards (Apache's children) keeps it without being
  // able to read its file.
  std::optional<Secret> secret;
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
    if (!s.warned.insert(line).second) return;
  }
  write_stderr("WARNING! Module cache: " + line + "\n");
}

Digest sha256(std::initializer_list<Bytes> parts) {
  struct sha256_ctx ctx;
  sha256_init(&ctx);
  for (Bytes part : parts) sha256_update(&ctx, part.size(), part.data());
  Digest out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Bytes bytes_of(const std::string &text) { return {reinterpret_cast<const unsigned char *>(text.data()), text.size()}; }

constexpr const char *kRecordSuffix = ".file";

// Entries are named by their key in hex; records of files by theirs and the
// suffix.
bool is_entry_name(const std::string &name) {
  std::string_view key(name);
  if (key.size() == 64 + std::strlen(kRecordSuffix) && key.substr(64) == kRecordSuffix) key = key.substr(0, 64);
  return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The instruction-set extensions the compiler may use on this CPU.
std::string cpu_features() {
  std::string out;
  auto add = [&](unsigned v) { out += std::to_string(v) + ","; };
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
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

// What else than the engine's settings the code depends on.
const std::string &code_settings() {
  static const std::string settings = "corvane module cache " + std::to_string(kFormat) + "\nbuild " +
                                      own_build_id() + "\ncpu " + cpu_features() + "\n";
  return settings;
}

Digest key_of(const std::vector<char> &module_bytes, const std::string &engine_settings) {
  const std::string settings = code_settings() + engine_settings + "\n";
  return sha256({bytes_of(settings), {reinterpret_cast<const unsigned char *>(module_bytes.data()), module_bytes.size()}});
}

using MacKey = std::array<unsigned char, UMAC_KEY_SIZE>;

MacKey mac_key_of(const Secret &secret) {
  static const std::string kPurpose = "corvane module cache entries\n";
  Digest d = sha256({bytes_of(kPurpose), secret});
  MacKey key;
  std::memcpy(key.data(), d.data(), key.size());
  return key;
}

std::array<unsigned char, UMAC128_DIGEST_SIZE> mac_of(const MacKey &key, const EntryTrailer &trailer, Bytes payload) {
  EntryTrailer unsigned_trailer = trailer;
  unsigned_trailer.mac = {};
  struct umac128_ctx ctx;
  umac128_set_key(&ctx, key.data());
  umac128_set_nonce(&ctx, trailer.nonce.size(), trailer.nonce.data());
  umac128_update(&ctx, payload.size(), payload.data());
  umac128_update(&ctx, sizeof unsigned_trailer, reinterpret_cast<const unsigned char *>(&unsigned_trailer));
  std::array<unsigned char, UMAC128_DIGEST_SIZE> out;
  umac128_digest(&ctx, out.size(), out.data());
  return out;
}

// The directory's key, made at its first use by its owner.
Result<Secret> load_secret(const CacheDir &cache) {
  const std::string where = "its key `" + cache.path() + "/" + kKeyName + "`";
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::optional<FileContents>> found = cache.read_private(kKeyName);
    if (!found) return make_error(where + " can't be used: " + found.error());
    if (found->has_value()) {
      const FileContents &bytes = **found;
      Secret secret;
      if (bytes.size() != secret.size()) return make_error(where + " is not a key (not " + std::to_string(secret.size()) + " bytes)");
      std::memcpy(secret.data(), bytes.data(), secret.size());
      return secret;
    }
    if (!cache.writable()) return make_error(where + " is missing, and only the directory's owner may make it");
    Secret secret;
    if (::getrandom(secret.data(), secret.size(), 0) != static_cast<ssize_t>(secret.size()))
      return make_error("can't draw a key for it: " + errno_text(errno));
    Result<bool> made = cache.create(kKeyName, secret, kKeyMode);
    if (!made) return make_error(where + " can't be made: " + made.error());
    if (*made) return secret;
    // Another process made it first: read that one.
  }
  return make_error(where + " changes while it is read");
}

// The engine's code in an entry, once it is found whole, for this key and
// made with the directory's secret.
Result<Bytes> entry_code(Bytes entry, const Digest &key, const MacKey &mac_key) {
  EntryTrailer trailer;
  if (entry.size() < sizeof trailer) return make_error("it is truncated");
  std::memcpy(&trailer, entry.data() + entry.size() - sizeof trailer, sizeof trailer);
  if (std::memcmp(trailer.magic, kMagic, sizeof kMagic) != 0) {
    // A cut entry still starts as the engine's code does.
    if (std::memcmp(entry.data(), kElfMagic, sizeof kElfMagic) == 0) return make_error("it is truncated");
    return make_error("it is not an entry of this format");
  }
  if (trailer.format != kFormat || trailer.trailer_size != sizeof trailer)
    return make_error("it is not an entry of this format");
  if (trailer.payload_size != entry.size() - sizeof trailer) return make_error("it is truncated");
  if (trailer.key != key) return make_error("it holds another module");
  Bytes payload = entry.first(entry.size() - sizeof trailer);
  std::array<unsigned char, UMAC128_DIGEST_SIZE> mac = mac_of(mac_key, trailer, payload);
  if (!nettle_memeql_sec(mac.data(), trailer.mac.data(), mac.size()))
    return make_error("its authentication code does not match (it is corrupt, or was not written with this "
                      "directory's key)");
  return payload;
}

void store(const CacheDir &cache, const std::string &name, const Digest &key, const MacKey &mac_key, Bytes code) {
  EntryTrailer trailer{};
  std::memcpy(trailer.magic, kMagic, sizeof kMagic);
  trailer.format = kFormat;
  trailer.trailer_size = sizeof trailer;
  trailer.payload_size = code.size();
  trailer.key = key;
  if (::getrandom(trailer.nonce.data(), trailer.nonce.size(), 0) != static_cast<ssize_t>(trailer.nonce.size())) {
    warn_once("can't store in `" + cache.path() + "`: can't draw a nonce: " + std::strerror(errno));
    return;
  }
  trailer.mac = mac_of(mac_key, trailer, code);
  const Bytes parts[] = {code, Bytes(reinterpret_cast<const unsigned char *>(&trailer), sizeof trailer)};
  Result<void> written = cache.replace(name, parts, kEntryMode);
  if (!written) {
    warn_once("can't store in `" + cache.path() + "`: " + written.error());
    return;
  }
  cache.evict(kModuleCacheMaxBytes, name, is_entry_name);
}

// The path the engine opens to map an open file, where /proc shows it.
std::string descriptor_path(int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? path : std::string();
}

}  // namespace

void set_module_cache_dir(std::string dir) {
  std::optional<Secret> secret;
  if (!dir.empty()) {
    // What can't be used is reported when a module is compiled.
    Result<CacheDir> cache = CacheDir::open(dir, kCacheDirMode);
    if (cache) {
      Result<Secret> loaded = load_secret(*cache);
      if (loaded) secret = *loaded;
    }
  }
  guard_cache_dir(dir);
  CacheState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.dir = std::move(dir);
  s.secret = secret;
}

std::string module_cache_dir() {
  CacheState &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.dir;
}

namespace {
std::atomic<uint64_t> cache_hits{0};
std::atomic<uint64_t> cache_misses{0};
}  // namespace

struct CachedModule::State {
  std::vector<CacheDir> dirs;  // the directory, and this user's own beneath it when the first is not writable
  std::string name;
  Digest key{};
  MacKey mac_key{};
  std::optional<OpenedFile> entry;    // the usable entry found
  std::optional<FileContents> bytes;  // its bytes, where it is read rather than mapped
  std::size_t entry_dir = 0;
  Bytes code;                         // within bytes
  std::string code_file;              // the path that maps the entry
  std::vector<std::string> refused;   // lines for the entries passed over
  Digest record_key{};                // of the file's record
  bool recording = false;             // the record is to be written
};

CachedModule::CachedModule(std::unique_ptr<State> state) : state_(std::move(state)) {}
CachedModule::CachedModule(CachedModule &&) noexcept = default;
CachedModule::~CachedModule() = default;

bool CachedModule::has_code() const { return state_->entry.has_value(); }
CodeBytes CachedModule::code() const { return state_->code; }
const std::string &CachedModule::code_file() const { return state_->code_file; }

void CachedModule::used() {
  if (state_->entry) state_->dirs[state_->entry_dir].touch(state_->name);
  cache_hits.fetch_add(1, std::memory_order_relaxed);
  record();
}

bool CachedModule::wants_code() const {
  for (const CacheDir &cache : state_->dirs)
    if (cache.writable()) return true;
  return false;
}

void CachedModule::compiled(const Result<CodeBytes> &code) {
  cache_misses.fetch_add(1, std::memory_order_relaxed);
  for (const std::string &line : state_->refused) warn_once(line + "; compiled afresh");
  for (const CacheDir &cache : state_->dirs) {
    if (!cache.writable()) continue;
    if (!code)
      warn_once("can't serialize a module for `" + cache.path() + "`: " + code.error());
    else
      store(cache, state_->name, state_->key, state_->mac_key, code.value());
    if (code) record();
    break;
  }
}

namespace {

// Whether the directory's owner (the holder of its secret) or root alone
// could have changed the file: then it is mapped, else read.
bool only_owner_writes(const CacheDir &key_dir, const struct stat &st) {
  return st.st_uid == 0 || st.st_uid == key_dir.owner();
}

// Looks for a usable entry in st.dirs[i]: sets st.entry when there is one,
// an error for an entry passed over.
Result<void> find_entry(CachedModule::State &st, std::size_t i) {
  Result<std::optional<OpenedFile>> opened = st.dirs[i].open_file(st.name);
  if (!opened) return std::move(opened).take_error();
  if (!opened->has_value()) return success();
  OpenedFile &file = **opened;
  std::string mapped_path = only_owner_writes(st.dirs[0], file.status) ? descriptor_path(file.fd.get()) : "";
  std::optional<MappedFile> mapped;
  Bytes entry;
  if (!mapped_path.empty()) {
    Result<MappedFile> mapping = MappedFile::map(file);
    if (!mapping) return std::move(mapping).take_error();
    mapped.emplace(std::move(mapping).value());
    entry = Bytes(mapped->data(), mapped->size());
  } else {
    Result<FileContents> read = CacheDir::read_file(file);
    if (!read) return std::move(read).take_error();
    st.bytes.emplace(std::move(read).value());
    entry = Bytes(st.bytes->data(), st.bytes->size());
  }
  Result<Bytes> code = entry_code(entry, st.key, st.mac_key);
  if (!code) {
    st.bytes.reset();
    return std::move(code).take_error();
  }
  // Whole and made by this build: the engine only refuses it for a reason
  // of its own (a pool's limits), which a compile would meet as well.
  if (mapped_path.empty()) st.code = *code;
  st.code_file = mapped_path;
  st.entry.emplace(std::move(file));
  st.entry_dir = i;
  return success();
}

}  // namespace

namespace {

// Opens the directory (and this user's own beneath it) and reads its secret:
// false, with the warning given, when it can't be used.
bool open_dirs(CachedModule::State &st) {
  std::string dir;
  std::optional<Secret> secret;
  {
    CacheState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    dir = s.dir;
    secret = s.secret;
  }
  if (dir.empty()) return false;
  Result<CacheDir> main_dir = CacheDir::open(dir, kCacheDirMode);
  if (main_dir && !secret) {
    // Not there when the directory was set: its owner makes it now.
    Result<Secret> loaded = load_secret(*main_dir);
    if (!loaded) {
      warn_once("not using `" + dir + "`: " + loaded.error() + "; modules are compiled afresh");
      return false;
    }
    secret = *loaded;
    CacheState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.dir == dir) s.secret = secret;
  }
  if (!main_dir) {
    warn_once("not using `" + dir + "`: " + main_dir.error() + "; modules are compiled afresh");
    return false;
  }
  std::vector<CacheDir> &dirs = st.dirs;
  dirs.push_back(std::move(main_dir).value());
  if (!dirs[0].writable()) {
    // Another user's entries are read; this user's own are kept beneath, in
    // a directory made for it by the owner.
    std::string own = dirs[0].path() + "/" + user_dir_name(::geteuid()).text;
    struct stat info;
    if (::lstat(own.c_str(), &info) == 0) {
      Result<CacheDir> opened = CacheDir::open(own, kCacheDirMode);
      if (opened)
        dirs.push_back(std::move(opened).value());
      else
        warn_once("not using `" + own + "`: " + opened.error() + "; modules are compiled afresh");
    }
  }
  st.mac_key = mac_key_of(*secret);
  return true;
}

void find_code(CachedModule::State &st, const std::string &path) {
  st.name = hex(st.key);
  for (std::size_t i = 0; i < st.dirs.size(); ++i) {
    std::string refused = "ignoring `" + st.dirs[i].path() + "/" + st.name + "` (for `" + path + "`): ";
    Result<void> found = find_entry(st, i);
    if (!found) st.refused.push_back(refused + found.error());
    if (st.entry) break;
  }
}

// A file's record: an entry whose code is the key of the module bytes the
// file held, under a key of its identity.
Digest record_key_of(const FileIdentity &file, const std::string &engine_settings) {
  const std::string text = code_settings() + engine_settings + "\nfile " + std::to_string(file.device) + " " +
                           std::to_string(file.inode) + " " + std::to_string(file.size) + " " +
                           std::to_string(file.modified_ns) + " " + std::to_string(file.changed_ns) + "\n";
  return sha256({bytes_of(text)});
}

// The module key a file's record names, if a usable one is there.
std::optional<Digest> recorded_key(const CachedModule::State &st) {
  const std::string name = hex(st.record_key) + kRecordSuffix;
  for (const CacheDir &cache : st.dirs) {
    Result<std::optional<FileContents>> found = cache.read(name);
    if (!found || !found->has_value()) continue;
    Result<Bytes> payload = entry_code(Bytes((*found)->data(), (*found)->size()), st.record_key, st.mac_key);
    Digest key;
    if (!payload || payload->size() != key.size()) continue;  // rewritten once the module's key is known
    std::memcpy(key.data(), payload->data(), key.size());
    return key;
  }
  return std::nullopt;
}

}  // namespace

bool CachedModule::find_kept(const std::string &path) {
  State &st = *state_;
  if (st.entry) return false;
  find_code(st, path);
  st.refused.clear();  // passed over once already, and said so
  return st.entry.has_value() && !st.code_file.empty();
}

bool CachedModule::read_code() {
  State &st = *state_;
  if (!st.entry || st.code_file.empty()) return false;
  Result<FileContents> read = CacheDir::read_file(*st.entry);
  if (!read) return false;
  st.bytes.emplace(std::move(read).value());
  Result<Bytes> code = entry_code(Bytes(st.bytes->data(), st.bytes->size()), st.key, st.mac_key);
  if (!code) {
    st.bytes.reset();
    return false;
  }
  st.code = *code;
  st.code_file.clear();
  return true;
}

void CachedModule::record() {
  State &st = *state_;
  if (!st.recording) return;
  st.recording = false;
  for (const CacheDir &cache : st.dirs) {
    if (!cache.writable()) continue;
    store(cache, hex(st.record_key) + kRecordSuffix, st.record_key, st.mac_key, st.key);
    break;
  }
}

CachedModule look_up_module(const std::vector<char> &bytes, const std::string &path, const std::string &engine_settings,
                            const FileIdentity *settled) {
  CachedModule looked_up(std::make_unique<CachedModule::State>());
  CachedModule::State &st = *looked_up.state_;
  if (!open_dirs(st)) return looked_up;
  st.key = key_of(bytes, engine_settings);
  if (settled != nullptr) {
    st.record_key = record_key_of(*settled, engine_settings);
    st.recording = true;
  }
  find_code(st, path);
  return looked_up;
}

CachedModule look_up_file(const FileIdentity &file, const std::string &path, const std::string &engine_settings) {
  CachedModule looked_up(std::make_unique<CachedModule::State>());
  CachedModule::State &st = *looked_up.state_;
  if (!open_dirs(st)) return looked_up;
  st.record_key = record_key_of(file, engine_settings);
  std::optional<Digest> key = recorded_key(st);
  if (!key) return looked_up;
  st.key = *key;
  find_code(st, path);
  return looked_up;
}

ModuleCacheStats module_cache_stats() {
  return ModuleCacheStats{cache_hits.load(std::memory_order_relaxed), cache_misses.load(std::memory_order_relaxed)};
}

}  // namespace corvane
