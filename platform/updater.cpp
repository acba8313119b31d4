/*
 * Looks up a release description at each configured endpoint, picks the package for this
 * architecture and package type, downloads it under a deadline while hashing it for a minisign
 * signature, and installs it. Updater::build settles the package type once. query walks the
 * endpoints in order and yields an Update that carries the key, source and deadline.
 * Update::download fills a PackageBytes mapping beside a hashing thread, and install then either
 * replaces the AppImage or runs dpkg or rpm through pkexec. Each HTTP operation gets its own GLib
 * main context, session and watchdog thread.
 */
#include "platform/updater.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/app.h"
#include "platform/glib_error.h"
#include "platform/minisign.h"
#include "platform/url/url.h"

namespace zelvane::platform {
namespace {

using json = nlohmann::json;

#if defined(__x86_64__)
// Chosen at compile time; it forms the platform keys searched in the description, such as
// linux-x86_64-deb.
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "i686";
#else
constexpr std::string_view kArch = "unknown";
#endif

// A silent host must not hold a check (and with it every later one) forever.
constexpr unsigned kIoTimeoutSeconds = 60;
// The most a single read asks for when going straight into the package buffer.
constexpr std::size_t kReadSize = std::size_t{256} * 1024;
// No read from a body is made into less: libsoup's chunked decoder reads the
// body's closing line into the caller's buffer and fails, without an error,
// when that holds a single byte.
constexpr std::size_t kMinRead = 4096;
// Size of the first buffer growth, unless the limit is smaller.
constexpr std::size_t kFirstReserve = std::size_t{1} << 20;
// How much of the installer's stderr is kept for an error message.
constexpr std::size_t kMaxInstallerOutput = 4096;

// Accepts any document and refuses one nested deeper than the limit, before a
// value (whose copies and destruction recurse) is built.
struct DepthCheck : json::json_sax_t {
  // Current nesting depth; enter fails once it passes kMaxReleaseDepth, which stops sax_parse.
  int depth = 0;
  bool enter() { return ++depth <= kMaxReleaseDepth; }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  // Closing brackets never fail; the comma expression decrements and then yields true.
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return --depth, true; }
  // Returning false makes sax_parse return false, so malformed text is rejected before any DOM is
  // built.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// A member that may be absent or null, else must be text.
bool optional_text(const json& object, const char* name, std::optional<std::string>& out) {
  auto it = object.find(name);
  // out is left untouched when the member is absent or null.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// url and signature are each optional here; find_package_source decides whether a missing one
// matters.
bool read_target(const json& value, ReleaseTarget& out) {
  return value.is_object() && optional_text(value, "url", out.url) &&
         optional_text(value, "signature", out.signature);
}

bool is_http_url(const std::string& text) {
  auto parsed = url::parse(text);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

// Cancels an operation once its deadline has passed.
class Deadline {
 public:
  // The watchdog thread starts during construction and sleeps until either the limit elapses, when
  // it cancels, or the destructor sets done_ and wakes it.
  explicit Deadline(std::chrono::seconds limit)
      : cancellable_(g_cancellable_new()), thread_([this, limit] {
          std::unique_lock lock(mutex_);
          // wait_for with a predicate returns false only on timeout with done_ still unset.
          if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // The unref comes after the join, so the watchdog never touches a freed cancellable.
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// One session per operation, on the calling thread's own context, ended with
// an error once the deadline has passed.
class Http {
 public:
  // Members initialise in declaration order, so context_ exists before deadline_ starts its
  // thread, and the session is created only after the new context has been pushed as this thread's
  // default.
  explicit Http(std::chrono::seconds deadline)
      : context_(g_main_context_new()), deadline_(deadline), limit_(deadline) {
    g_main_context_push_thread_default(context_);
    session_ = soup_session_new_with_options("timeout", kIoTimeoutSeconds, nullptr);
    // The bytes the signature covers are the bytes as sent.
    soup_session_remove_feature_by_type(session_, SOUP_TYPE_CONTENT_DECODER);
  }
  // deadline_ is destroyed after this body, joining its thread once the session and context are
  // gone.
  ~Http() {
    if (body_) g_object_unref(body_);
    if (message_) g_object_unref(message_);
    g_object_unref(session_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Sends a GET; the status is known once this succeeded.
  Status open(const std::string& url, const char* accept) {
    // Checked before soup_message_new so that a non-http scheme fails with the URL in the message.
    if (!is_http_url(url)) return Status::failure("not an http(s) URL: " + url);
    message_ = soup_message_new("GET", url.c_str());
    if (!message_) return Status::failure("not an http(s) URL: " + url);
    soup_message_headers_replace(soup_message_get_request_headers(message_), "Accept", accept);
    GError* error = nullptr;
    // Blocks until the response headers arrive, the I/O timeout fires or the deadline cancels; on
    // success body_ streams the response.
    body_ = soup_session_send(session_, message_, deadline_.cancellable(), &error);
    if (!body_) return Status::failure(failure_text(error, "the update host sent no response"));
    return Status();
  }
  unsigned status() const { return soup_message_get_status(message_); }
  std::optional<std::uint64_t> content_length() const {
    SoupMessageHeaders* headers = soup_message_get_response_headers(message_);
    // Chunked or close-delimited responses announce no length, so callers treat the size as
    // unknown.
    if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) {
      return std::nullopt;
    }
    return std::uint64_t(soup_message_headers_get_content_length(headers));
  }
  // Bytes read into buf (0 at the end), or an error.
  Result<std::size_t> read(std::uint8_t* buf, std::size_t size) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(body_, buf, size, deadline_.cancellable(), &error);
    if (n < 0) {
      return Result<std::size_t>::failure(failure_text(
          error,
          "the HTTP library could not read the response into " + std::to_string(size) + " bytes"));
    }
    return std::size_t(n);
  }

 private:
  // A cancelled call reports the deadline instead of the library's cancellation error; the error
  // is freed here because take_error is skipped.
  std::string failure_text(GError* error, std::string_view otherwise) const {
    if (deadline_.passed()) {
      if (error) g_error_free(error);
      return "the update host took longer than " + std::to_string(limit_.count()) + " seconds";
    }
    return take_error(error, otherwise);
  }

  GMainContext* context_;
  Deadline deadline_;
  std::chrono::seconds limit_;
  SoupSession* session_ = nullptr;
  SoupMessage* message_ = nullptr;
  GInputStream* body_ = nullptr;
};

// The description's body, nothing for 204, or a failure of this endpoint.
Result<std::optional<std::string>> fetch_description(const std::string& endpoint,
                                                     std::chrono::seconds deadline) {
  using R = Result<std::optional<std::string>>;
  // A fresh Http per endpoint, so its deadline covers connecting, the headers and the whole body.
  Http http(deadline);
  if (auto s = http.open(endpoint, "application/json"); !s) return R::failure(s.error());
  const unsigned status = http.status();
  // A 204 is a success with no body, which query takes as no update.
  if (status == SOUP_STATUS_NO_CONTENT) return std::optional<std::string>();
  if (status < 200 || status > 299) return R::failure("status " + std::to_string(status));
  // An announced length over the cap fails before any read; the loop also enforces the cap for
  // bodies with no length.
  if (auto length = http.content_length(); length && *length > kMaxReleaseDescription) {
    return R::failure("release description too large");
  }
  std::string body;
  std::uint8_t buf[16 * 1024];
  for (;;) {
    auto n = http.read(buf, sizeof buf);
    if (!n) return R::failure(n.error());
    if (*n == 0) break;
    // Checked before appending, so body never grows beyond kMaxReleaseDescription.
    if (body.size() + *n > kMaxReleaseDescription)
      return R::failure("release description too large");
    body.append(reinterpret_cast<const char*>(buf), *n);
  }
  return std::optional<std::string>(std::move(body));
}

// Loops over short writes until every byte is written; EINTR retries without advancing.
Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::failure(std::strerror(errno));
    done += std::size_t(n);
  }
  return Status();
}

std::string trimmed(std::string text) {
  // Only trailing newlines, carriage returns and spaces are stripped; leading whitespace stays.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Writes the package to a file only this user can reach and has the
// desktop's privilege prompt run the package manager on it.
Status install_system_package(const std::string& type, std::span<const std::uint8_t> bytes) {
  GError* error = nullptr;
  // g_dir_make_tmp fills in the XXXXXX and creates the folder.
  gchar* dir = g_dir_make_tmp("zelvane-update-XXXXXX", &error);  // mode 0700
  if (!dir) {
    return Status::failure(
        "cannot write the update: " +
        take_error(error, std::string("no private folder could be made in ") + g_get_tmp_dir()));
  }
  // Absolute: the package manager runs in another folder, and a path that
  // began with "-" would read as an option.
  std::error_code ec;
  const std::string folder = std::filesystem::absolute(dir, ec).string();
  g_free(dir);
  if (ec) return Status::failure("cannot write the update: " + ec.message());
  const std::string file = folder + "/update." + type;
  // The file goes before the folder, since rmdir needs the folder empty.
  auto cleanup = [&] {
    ::unlink(file.c_str());
    ::rmdir(folder.c_str());
  };
  // O_EXCL with O_NOFOLLOW refuses anything already at that name, a symlink included.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    cleanup();
    return Status::failure("cannot write the update: " + why);
  }
  Status written = write_all(fd, bytes);
  // fsync runs only after a full write, so the first failure is the one reported.
  if (written && ::fsync(fd) != 0) written = Status::failure(std::strerror(errno));
  ::close(fd);
  if (!written) {
    cleanup();
    return Status::failure("cannot write the update: " + written.error());
  }

  const bool deb = type == "deb";
  // command is only for messages; argv passes the same words as separate arguments, with no shell
  // in between.
  const std::string command = deb ? "pkexec dpkg -i" : "pkexec rpm -U";
  const char* argv[] = {"pkexec", deb ? "dpkg" : "rpm", deb ? "-i" : "-U", file.c_str(), nullptr};
  gchar* err_out = nullptr;
  gint wait_status = 0;
  // Blocks until pkexec exits, including however long the prompt stays open; stdout goes to
  // /dev/null and stderr is captured.
  const gboolean spawned =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                   GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                   nullptr, &err_out, &wait_status, &error);
  // The package file and its folder are removed whether or not the install worked.
  cleanup();
  if (!spawned) {
    return Status::failure(command + " could not be started: " +
                           take_error(error, "pkexec was not found or could not be run"));
  }
  std::string output = err_out ? err_out : "";
  g_free(err_out);
  // Cut before trimming, so blanks left at the cut are dropped as well.
  if (output.size() > kMaxInstallerOutput) output.resize(kMaxInstallerOutput);
  output = trimmed(std::move(output));
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return Status();
  std::string text = command;
  // Exit code 1 from dpkg, for instance, gives "pkexec dpkg -i failed with exit status 1" followed
  // by the trimmed stderr.
  if (WIFEXITED(wait_status)) {
    text += " failed with exit status " + std::to_string(WEXITSTATUS(wait_status));
  } else {
    text += " was ended by a signal";
  }
  if (!output.empty()) text += ": " + output;
  return Status::failure(text);
}

std::string current_executable() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // After the package manager replaced the file, the link names the old one.
  constexpr std::string_view kDeleted = " (deleted)";
  // The suffix is removed so that the path names the new file at the same place.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// Feeds the verifier from its own thread with the part of the buffer that the
// reads have filled so far. The buffer moves only under buffer_lock(), which
// the hash holds while it reads a slice.
class BackgroundHash {
 public:
  // The hashing thread starts in the constructor, so verifier and bytes must outlive this object;
  // the destructor joins it.
  BackgroundHash(MinisignVerifier& verifier, const PackageBytes& bytes)
      : verifier_(verifier), bytes_(bytes), thread_([this] { run(); }) {}
  ~BackgroundHash() { finish(); }
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  std::mutex& buffer_lock() { return buffer_mutex_; }
  // Records how many leading bytes of the buffer are now valid; the data itself is never copied.
  void received(std::size_t upto) {
    {
      std::lock_guard lock(mutex_);
      received_ = upto;
    }
    wake_.notify_one();
  }
  // Returns once everything received has been fed.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    // joinable makes a second finish, from the destructor after an explicit call, a no-op.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // buffer_mutex_ is held for at most one 4 MiB slice, so a reserve waiting to remap the buffer is
  // not held back by the whole backlog.
  static constexpr std::size_t kSlice = std::size_t{4} << 20;

  void run() {
    std::size_t fed = 0;
    for (;;) {
      std::size_t upto = 0;
      bool done = false;
      {
        std::unique_lock lock(mutex_);
        // Wakes for new bytes or for finish; after finish it still drains everything received
        // before it returns.
        wake_.wait(lock, [&] { return received_ > fed || done_; });
        upto = received_;
        done = done_;
      }
      while (fed < upto) {
        const std::size_t n = std::min(upto - fed, kSlice);
        // data() is read under the lock because reserve can remap the buffer to another address.
        std::lock_guard hold(buffer_mutex_);
        verifier_.update({bytes_.data() + fed, n});
        fed += n;
      }
      // done was read together with upto, so every byte received before finish has been fed by the
      // time the loop exits.
      if (done) return;
    }
  }

  MinisignVerifier& verifier_;
  const PackageBytes& bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t received_ = 0;
  bool done_ = false;
  std::mutex buffer_mutex_;
  std::thread thread_;
};

// Fewer page faults while a large package fills its buffer.
void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2 << 20;
  auto* bytes = static_cast<char*>(data);
  const auto at = reinterpret_cast<std::uintptr_t>(bytes);
  // skip is the distance to the next 2 MiB boundary: 0x100000 for an address of 0x300000, and 0
  // for an aligned one.
  const std::size_t skip = (kHuge - at % kHuge) % kHuge;
  if (size <= skip) return;
  // Only whole huge pages inside the mapping are advised: 5 MiB left after skip gives 4 MiB.
  const std::size_t length = (size - skip) / kHuge * kHuge;
  if (length > 0) ::madvise(bytes + skip, length, MADV_HUGEPAGE);
}

// Bounds-checked prefix test at offset at; a buffer that is too short gives false instead of
// reading past its end.
bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin() + std::ptrdiff_t(at),
                    [](char a, std::uint8_t b) { return std::uint8_t(a) == b; });
}

}  // namespace

PackageBytes::~PackageBytes() {
  // capacity_ is the mapped length, so the whole mapping goes, not only the filled part.
  if (data_) ::munmap(data_, capacity_);
}

// The source is left empty, so its destructor unmaps nothing.
PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Status PackageBytes::reserve(std::size_t n) {
  // Never shrinks, and a request within the current capacity is a no-op.
  if (n <= capacity_) return Status();
  const auto no_room = [] { return Status::failure("the update package does not fit in memory"); };
  const auto page = std::size_t(::sysconf(_SC_PAGESIZE));
  // Keeps the round-up below from wrapping around.
  if (n > SIZE_MAX - page) return no_room();
  // Rounded to whole pages: with 4096-byte pages, n = 5000 gives 8192.
  const std::size_t length = (n + page - 1) / page * page;
  // MREMAP_MAYMOVE lets the mapping move, which is why the download holds the hash's buffer lock
  // around this call.
  void* mapped =
      data_ ? ::mremap(data_, capacity_, length, MREMAP_MAYMOVE)
            : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return no_room();
  data_ = static_cast<std::uint8_t*>(mapped);
  capacity_ = length;
  // Advised again after every growth, since the mapping may have moved or grown.
  prefer_huge_pages(data_, capacity_);
  return Status();
}

std::optional<ReleaseDescription> parse_release_description(std::string_view body) {
  if (body.size() > kMaxReleaseDescription) return std::nullopt;
  // The SAX pass rejects malformed or too deeply nested input before the DOM is built.
  DepthCheck depth;
  if (!json::sax_parse(body, &depth)) return std::nullopt;
  // With exceptions off, bad input yields a discarded value instead of throwing.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  ReleaseDescription out;
  auto version = doc.find("version");
  // version is the only required member; the others may be missing or null, but a non-text value
  // in any of them rejects the whole description.
  if (version == doc.end() || !version->is_string()) return std::nullopt;
  out.version = version->get<std::string>();
  if (!optional_text(doc, "notes", out.notes) || !optional_text(doc, "pub_date", out.pub_date) ||
      !optional_text(doc, "url", out.fallback.url) ||
      !optional_text(doc, "signature", out.fallback.signature)) {
    return std::nullopt;
  }
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return std::nullopt;
    // One malformed platform entry rejects the whole description, not just that entry.
    for (const auto& [name, value] : platforms->items()) {
      ReleaseTarget target;
      if (!read_target(value, target)) return std::nullopt;
      out.platforms.emplace(name, std::move(target));
    }
  }
  return out;
}

// Most specific first: deb on x86_64 gives linux-x86_64-deb and then linux-x86_64, and any other
// type gives only the base.
std::vector<std::string> update_targets(std::string_view package_type) {
  const std::string base = "linux-" + std::string(kArch);
  std::vector<std::string> out;
  if (package_type == "appimage" || package_type == "deb" || package_type == "rpm") {
    out.push_back(base + "-" + std::string(package_type));
  }
  out.push_back(base);
  return out;
}

Result<PackageSource> find_package_source(const ReleaseDescription& release,
                                          std::string_view package_type) {
  // The top-level url and signature apply when no platform key matches.
  const ReleaseTarget* target = &release.fallback;
  for (const std::string& name : update_targets(package_type)) {
    if (auto it = release.platforms.find(name); it != release.platforms.end()) {
      target = &it->second;
      break;
    }
  }
  // The matching target is used as it stands: a url or signature it lacks is not taken from the
  // fallback.
  if (!target->url) return Result<PackageSource>::failure(std::string(kNoUrlText));
  if (!target->signature) return Result<PackageSource>::failure(std::string(kNoSignatureText));
  return PackageSource{*target->url, *target->signature};
}

std::string running_package_type(std::string_view build_type, const char* appimage_env,
                                 const char* appdir_env, std::string_view executable) {
  // Only a build without a package type can be found to be an AppImage at run time, and only when
  // both variables are set and non-empty.
  if (build_type != "none" || !appimage_env || !*appimage_env || !appdir_env || !*appdir_env) {
    return std::string(build_type);
  }
  // Compared as canonical paths, folder by folder.
  std::error_code ec;
  const std::filesystem::path appdir = std::filesystem::canonical(appdir_env, ec);
  if (ec) return std::string(build_type);
  const std::filesystem::path exe = std::filesystem::canonical(executable, ec);
  if (ec) return std::string(build_type);
  // appdir must be a whole prefix of the executable's path components, with more after it:
  // /tmp/.mount_x matches /tmp/.mount_x/usr/bin/app, but /tmp/.mount_xy/app does not.
  auto [dir_end, exe_at] = std::mismatch(appdir.begin(), appdir.end(), exe.begin(), exe.end());
  if (dir_end != appdir.end() || exe_at == exe.end()) return std::string(build_type);
  return "appimage";
}

std::string running_package_type(std::string_view build_type) {
  return running_package_type(build_type, std::getenv("APPIMAGE"), std::getenv("APPDIR"),
                              current_executable());
}

Status check_package_type(std::string_view type, std::span<const std::uint8_t> bytes) {
  if (type == "appimage") {
    // The ELF magic at the start plus the AppImage marker at offset 8.
    if (starts_with(bytes, 0, "\177ELF") && starts_with(bytes, 8, "AI\x02")) return Status();
    return Status::failure("the update is not an AppImage");
  }
  if (type == "deb") {
    // The first member's name field: "debian-binary", padded with blanks,
    // or ended by "/" in the GNU form.
    constexpr std::string_view kName = "debian-binary";
    bool named = starts_with(bytes, 0, "!<arch>\n") && starts_with(bytes, 8, kName);
    // Bytes 21 to 23 end the 16-byte name field: each must be a blank, except that the first may
    // be "/".
    for (std::size_t i = 8 + kName.size(); named && i < 24; ++i) {
      named = bytes.size() > i && (bytes[i] == ' ' || (i == 8 + kName.size() && bytes[i] == '/'));
    }
    if (named) return Status();
    return Status::failure("the update is not a Debian package");
  }
  if (type == "rpm") {
    if (starts_with(bytes, 0, "\xed\xab\xee\xdb")) return Status();
    return Status::failure("the update is not an RPM package");
  }
  return Status::failure("updates cannot be installed: this build was made without a package type");
}

// A missing endpoint list, key or version rule fails here, so query can rely on all three.
Result<Updater> Updater::build(UpdaterConfig config) {
  if (config.endpoints.empty()) return Result<Updater>::failure("the updater has no endpoint");
  if (config.pubkey.empty()) return Result<Updater>::failure("the updater has no public key");
  if (!config.is_newer) return Result<Updater>::failure("the updater has no version rule");
  Updater updater;
  // Resolved once from the build type and the environment; every Update carries this value.
  updater.package_type_ = running_package_type(config.package_type);
  updater.config_ = std::move(config);
  return updater;
}

Result<std::optional<Update>> Updater::query() const {
  using R = Result<std::optional<Update>>;
  // Tried in order: a failed fetch, an unparsable description or an undecided version rule moves
  // on to the next endpoint, while a 204, an older version or a missing package source ends the
  // search.
  for (const std::string& endpoint : config_.endpoints) {
    auto body = fetch_description(endpoint, config_.deadline);
    if (!body) continue;
    if (!*body) return std::optional<Update>();  // 204: nothing new
    auto release = parse_release_description(**body);
    if (!release) continue;
    std::optional<bool> newer = config_.is_newer(release->version);
    // A nullopt from is_newer skips this endpoint like a failed fetch.
    if (!newer) continue;
    if (!*newer) return std::optional<Update>();
    auto source = find_package_source(*release, package_type_);
    if (!source) return R::failure(source.error());
    Update update;
    update.release_ = std::move(*release);
    update.source_ = std::move(*source);
    update.pubkey_ = config_.pubkey;
    update.package_type_ = package_type_;
    update.deadline_ = config_.deadline;
    return std::optional<Update>(std::move(update));
  }
  // Reached only when no endpoint gave a usable answer.
  return R::failure(std::string(kNoReleaseText));
}

Result<PackageBytes> Update::download(const ChunkCallback& on_chunk,
                                      const std::function<void()>& on_finish) const {
  using R = Result<PackageBytes>;
  // A signature that cannot verify fails before anything is fetched.
  auto verifier = MinisignVerifier::create(pubkey_, source_.signature);
  if (!verifier) return R::failure(verifier.error());

  Http http(deadline_);
  if (auto s = http.open(source_.url, "application/octet-stream"); !s) {
    return R::failure("Download request failed: " + s.error());
  }
  if (http.status() < 200 || http.status() > 299) {
    return R::failure("Download request failed with status: " + std::to_string(http.status()));
  }
  const std::optional<std::uint64_t> total = http.content_length();
  if (total && *total > kMaxPackage) return R::failure("the update package is too large");

  // One buffer, grown as the bytes arrive (never to more than announced); the
  // signature's hash runs beside the reads over the bytes already received.
  const auto limit = std::size_t(total.value_or(kMaxPackage));
  // bytes is declared before hash, so hash is destroyed first and its thread stops before the
  // buffer is unmapped.
  PackageBytes bytes;
  BackgroundHash hash(**verifier, bytes);
  // Room for n bytes in all, doubling, never past the limit (n is within it).
  const auto make_room = [&](std::size_t n) {
    if (n <= bytes.capacity()) return Status();
    // With a 10 MiB limit the buffer grows to 1, 2, 4, 8 and then 10 MiB.
    const std::size_t want = std::min(limit, std::max({n, kFirstReserve, bytes.capacity() * 2}));
    // Held while reserve may remap, so the hash thread never reads from a moved buffer.
    std::lock_guard hold(hash.buffer_lock());
    return bytes.reserve(want);
  };
  // Where less than kMinRead is left (none at the limit), the read lands here and
  // is kept only within the limit.
  std::uint8_t spill[kMinRead];
  for (;;) {
    // Grows only when full and under the limit; at the limit reads go to spill, where any further
    // bytes are caught.
    if (bytes.size() == bytes.capacity() && bytes.size() < limit) {
      if (auto grown = make_room(bytes.size() + 1); !grown) return R::failure(grown.error());
    }
    // room is what is left below both the limit and the capacity, at most kReadSize.
    const std::size_t room = std::min(kReadSize, std::min(limit, bytes.capacity()) - bytes.size());
    const bool direct = room >= kMinRead;
    auto n = direct ? http.read(bytes.end(), room) : http.read(spill, sizeof spill);
    if (!n) return R::failure("Download failed: " + n.error());
    if (*n == 0) break;
    if (!direct) {
      // Anything beyond the announced length, or the cap, is refused.
      if (*n > limit - bytes.size()) {
        return R::failure(total ? "the update package is longer than announced"
                                : "the update package is too large");
      }
      // A small read that fits is copied into the buffer after making room for it.
      if (auto grown = make_room(bytes.size() + *n); !grown) return R::failure(grown.error());
      std::memcpy(bytes.end(), spill, *n);
    }
    // on_chunk gets each read's size and the announced total before the bytes count as received.
    on_chunk(*n, total);
    bytes.grow(*n);
    // Publishing the new size lets the hash feed these bytes while the next read runs.
    hash.received(bytes.size());
  }
  // With a known length a short body fails; without one, the stream may end anywhere within the
  // cap.
  if (total && bytes.size() != limit) return R::failure("the update package ended early");
  // The hash must have fed every byte before the verifier checks the signature.
  hash.finish();
  if (on_finish) on_finish();
  if (auto s = (*verifier)->finish(bytes); !s) return R::failure(s.error());
  return bytes;
}

// Writes a hidden temporary file beside the image and renames it over the image, so the path names
// either the old file or the complete new one.
Status replace_appimage(const std::string& target, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  const std::filesystem::path image = std::filesystem::canonical(target, ec);
  struct stat st {};
  if (ec || ::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::failure("the running AppImage was not found: " + target);
  }
  // Same folder as the image, so the rename stays within one file system.
  std::string temp = (image.parent_path() / ("." + image.filename().string() + ".update-XXXXXX"));
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return Status::failure("cannot write the update: " + std::string(std::strerror(errno)));
  Status s = write_all(fd, bytes);
  // The new file takes the old one's permission bits, execute included.
  if (s && ::fchmod(fd, st.st_mode & 0777) != 0) s = Status::failure(std::strerror(errno));
  if (s && ::fsync(fd) != 0) s = Status::failure(std::strerror(errno));
  // A failed close counts too, but never hides an earlier failure.
  if (::close(fd) != 0 && s) s = Status::failure(std::strerror(errno));
  if (s && ::rename(temp.c_str(), image.c_str()) != 0) s = Status::failure(std::strerror(errno));
  if (!s) {
    ::unlink(temp.c_str());
    return Status::failure("cannot write the update: " + s.error());
  }
  // The rename itself reaches the disk with the folder.
  if (int dir = ::open(image.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Status();
}

Status Update::install(std::span<const std::uint8_t> bytes) const {
  // The content check runs only for the three known types; any other type falls through to the
  // failure at the end.
  if (package_type_ == "appimage" || package_type_ == "deb" || package_type_ == "rpm") {
    if (auto s = check_package_type(package_type_, bytes); !s) return s;
  }
  if (package_type_ == "appimage") {
    const char* image = std::getenv("APPIMAGE");
    if (!image || !*image)
      return Status::failure("not running from an AppImage ($APPIMAGE is not set)");
    return replace_appimage(image, bytes);
  }
  if (package_type_ == "deb" || package_type_ == "rpm") {
    return install_system_package(package_type_, bytes);
  }
  return Status::failure("updates cannot be installed: this build was made without a package type");
}

// When running as an AppImage the restart uses the AppImage's own path, which replace_appimage
// rewrote, instead of the executable inside the image; otherwise it uses the current executable.
void restart_app(App& app, std::string_view build_package_type) {
  const char* image = std::getenv("APPIMAGE");
  std::string program;
  if (running_package_type(build_package_type) == "appimage" && image) {
    std::error_code ec;
    program = std::filesystem::canonical(image, ec).string();
    // Falls back to the raw variable when it cannot be resolved.
    if (ec) program = image;
  } else {
    program = current_executable();
  }
  app.restart(program);
}

}  // namespace zelvane::platform
