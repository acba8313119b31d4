// The updater's own download code fetching whole packages from a loopback SoupServer in this
// process: every way a body can be delimited, at sizes on both sides of where the download's
// buffer grows. Each package is signed in the test with a key pair made for the run.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/updater.h"

namespace zelvane::platform {
namespace {

// Encodes bytes as standard base64 through GLib. The GLib string is copied into a std::string and
// then freed, so the caller owns only the std::string.
std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

// Takes exactly n raw bytes into a std::string, so zero bytes inside keys and signatures are kept.
std::string text_of(const std::uint8_t* bytes, std::size_t n) {
  return {reinterpret_cast<const char*>(bytes), n};
}

// Makes minisign files (both as base64 of their text) with the prehashed algorithm.
class Signer {
 public:
  // Initialises libsodium before any other call to it, then makes a fresh Ed25519 key pair and a
  // random 8-byte key id, so each Signer uses keys made for this run.
  Signer() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    crypto_sign_keypair(public_key_, secret_key_);
    randombytes_buf(key_id_, sizeof key_id_);
  }
  std::string public_key() const {
    // The key line is "Ed", then the key id, then the public key. The line is base64'd under an
    // untrusted comment, and the whole file text is base64'd again, which is the form
    // config.pubkey receives below.
    const std::string key =
        "Ed" + text_of(key_id_, sizeof key_id_) + text_of(public_key_, sizeof public_key_);
    return base64("untrusted comment: test key\n" + base64(key) + "\n");
  }
  std::string sign(const std::string& package) const {
    // The package is first hashed with BLAKE2b at its largest digest size, and that digest, not
    // the package itself, is what gets signed. This is the prehashed form.
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const std::uint8_t*>(package.data()),
                       package.size(), nullptr, 0);
    std::uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, digest, sizeof digest, secret_key_);
    const std::string comment = "timestamp:1 file:package";
    // The global signature covers the first signature followed by the trusted comment text, which
    // binds the comment to that signature.
    const std::string covered = text_of(signature, sizeof signature) + comment;
    std::uint8_t global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const std::uint8_t*>(covered.data()),
                         covered.size(), secret_key_);
    // The signature line starts with "ED", whereas the key line uses "Ed", and carries the same
    // key id before the signature.
    const std::string line =
        "ED" + text_of(key_id_, sizeof key_id_) + text_of(signature, sizeof signature);
    // The file has four lines: an untrusted comment, the signature line, the trusted comment and
    // the global signature, with binary parts base64'd. The whole text is then base64'd once more.
    return base64("untrusted comment: test signature\n" + base64(line) + "\ntrusted comment: " +
                  comment + "\n" + base64(text_of(global, sizeof global)) + "\n");
  }

 private:
  std::uint8_t public_key_[crypto_sign_PUBLICKEYBYTES] = {};
  std::uint8_t secret_key_[crypto_sign_SECRETKEYBYTES] = {};
  std::uint8_t key_id_[8] = {};
};

// The three ways the host can end an HTTP/1.1 body: chunked transfer, a Content-Length header, or
// closing the connection.
enum class Framing { kChunked, kContentLength, kClose };

const char* name_of(Framing framing) {
  switch (framing) {
    case Framing::kChunked:
      return "chunked";
    case Framing::kContentLength:
      return "Content-Length";
    case Framing::kClose:
      return "close-delimited";
  }
  // Reached only for a value outside the enumerators, which an enum class can still hold.
  return "?";
}

// A SoupServer on a loopback port the kernel picks, turned by its own thread.
class LoopbackHost {
 public:
  // The context and loop are made before the thread starts, because both the thread and end() use
  // them. The constructor then blocks until the thread reports how listening went, so origin_ is
  // set before url() can be called.
  LoopbackHost() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      // Making the context the thread default ties the server created next to this context and its
      // loop.
      g_main_context_push_thread_default(context_);
      server_ = soup_server_new(nullptr, nullptr);
      soup_server_add_handler(server_, nullptr, &LoopbackHost::answer, this, nullptr);
      GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
      // Port 0 lets the kernel pick a free port. The real port is then read back from the server's
      // first URI.
      GSocketAddress* address = g_inet_socket_address_new(lo, 0);
      GError* error = nullptr;
      if (soup_server_listen(server_, address, SoupServerListenOptions(0), &error)) {
        GSList* uris = soup_server_get_uris(server_);
        origin_ =
            "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      }
      g_object_unref(address);
      g_object_unref(lo);
      {
        // listening_ is set on failure as well, so the constructor's wait always wakes. Any error
        // text is carried over in listen_error_.
        std::lock_guard lock(mutex_);
        if (error) listen_error_ = error->message;
        listening_ = true;
      }
      listening_changed_.notify_one();
      // The loop runs only after a successful listen. On failure the thread goes straight to
      // cleanup and exits, so end() can join it.
      if (!error) g_main_loop_run(loop_);
      g_clear_error(&error);
      g_object_unref(server_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(mutex_);
    listening_changed_.wait(lock, [this] { return listening_; });
    // The error text is copied before end() tears everything down. end() must be called here
    // because a constructor that throws never runs the destructor.
    if (!listen_error_.empty()) {
      const std::string why = listen_error_;
      lock.unlock();
      end();
      throw std::runtime_error("the loopback host cannot listen: " + why);
    }
  }
  ~LoopbackHost() { end(); }
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // origin_ is written by the server thread, so url() is meaningful only once the constructor has
  // returned.
  std::string url(const std::string& path) const { return origin_ + path; }
  // Serves body at path as a whole response with that framing.
  void serve(const std::string& path, std::string body, Framing framing) {
    // Routes are guarded by the mutex because answer() reads them on the server thread while the
    // test adds them on its own thread. Serving the same path again replaces its route.
    std::lock_guard lock(mutex_);
    routes_[path] = {std::move(body), framing};
  }

 private:
  struct Route {
    std::string body;
    Framing framing;
  };
  void end() {
    // A source on the host's own context: the quit cannot come before the loop runs.
    GSource* quit = g_idle_source_new();
    // If the loop never ran because listening failed, the thread has already finished, and the
    // idle source is simply discarded along with the context.
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // Joining comes before the unrefs, so the loop and context outlive every use the thread makes
    // of them.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Chunks of a length that lines up with no power of two.
  static constexpr std::size_t kChunk = 100'003;

  // Runs on the server thread for each request. The mutex is held for the whole handler, so the
  // route's body cannot be replaced while it is being copied out.
  static void answer(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                     gpointer self) {
    auto* host = static_cast<LoopbackHost*>(self);
    std::lock_guard lock(host->mutex_);
    auto route = host->routes_.find(path);
    // An unknown path gets a 404 with no body.
    if (route == host->routes_.end()) {
      soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    const std::string& body = route->second.body;
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_content_type(headers, "application/octet-stream", nullptr);
    SoupMessageBody* out = soup_server_message_get_response_body(message);
    switch (route->second.framing) {
      case Framing::kChunked:
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        break;
      case Framing::kContentLength:
        // Only this framing announces a length, and the test expects that length to reach the
        // progress callback as the total.
        soup_message_headers_set_content_length(headers, goffset(body.size()));
        break;
      case Framing::kClose:
        // EOF encoding sends neither a length nor chunks, so the client learns where the body ends
        // only when the connection closes.
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_EOF);
        break;
    }
    // The body is copied in 100,003-byte pieces. A 1 MiB body (1,048,576 bytes) gives ten full
    // pieces and a last one of 48,546 bytes.
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      soup_message_body_append(out, SOUP_MEMORY_COPY, body.data() + at,
                               std::min(kChunk, body.size() - at));
    }
    // Marks the body as finished, so the response ends after the appended pieces.
    soup_message_body_complete(out);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  // Created, used and released only by the server thread.
  SoupServer* server_ = nullptr;
  std::string origin_;
  std::mutex mutex_;
  std::condition_variable listening_changed_;
  // Written once by the server thread under the mutex and waited on by the constructor.
  bool listening_ = false;
  std::string listen_error_;
  std::thread thread_;
  std::map<std::string, Route> routes_;
};

// n bytes that are not all one value.
std::string package_of(std::size_t n) {
  std::string bytes(n, '\0');
  // The index times 2654435761, shifted right by 13, is cut to its low 8 bits. For example, byte 0
  // is 0 and byte 1 is 188.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = char((i * 2654435761u) >> 13);
  return bytes;
}

// Sizes around each point where the buffer doubles (1, 2 and 4 MiB), in every framing, arrive
// whole and verify; the progress adds up to the package and carries the announced total.
TEST(PackageDownload, WholeBodyArrivesInEveryFramingAtSizesAroundTheBufferSteps) {
  LoopbackHost host;
  const Signer signer;
  for (const std::size_t mib : {1, 2, 4}) {
    for (const long delta : {-1, 0, 1}) {
      // Each size is 1, 2 or 4 MiB shifted by -1, 0 or +1 bytes. For example, mib 2 with delta -1
      // gives 2,097,151; the unsigned wraparound of -1 still yields the intended value.
      const std::size_t size = (mib << 20) + std::size_t(delta);
      const std::string package = package_of(size);
      const std::string signature = signer.sign(package);
      for (const Framing framing : {Framing::kChunked, Framing::kContentLength, Framing::kClose}) {
        SCOPED_TRACE(std::string(name_of(framing)) + " " + std::to_string(size));
        // The path holds the size and the framing's enumerator value, for example /1048576-1 for
        // Content-Length, so every case gets its own route.
        const std::string path = "/" + std::to_string(size) + "-" + std::to_string(int(framing));
        host.serve(path, package, framing);
        // The manifest itself is always sent with a Content-Length. It names the version, the
        // package URL and the signature made above.
        host.serve(path + ".json",
                   R"({"version":"9.0.0","url":")" + host.url(path) + R"(","signature":")" +
                       signature + "\"}",
                   Framing::kContentLength);

        UpdaterConfig config;
        config.endpoints = {host.url(path + ".json")};
        config.pubkey = signer.public_key();
        config.package_type = "none";
        // is_newer always answers yes, so the query offers version 9.0.0 whatever version is
        // running.
        config.is_newer = [](std::string_view) { return std::optional<bool>(true); };
        auto updater = Updater::build(std::move(config));
        ASSERT_TRUE(updater) << updater.error();
        auto update = updater->query();
        ASSERT_TRUE(update) << update.error();
        // The first check is that the query did not fail; this one is that it actually found an
        // update.
        ASSERT_TRUE(*update);

        std::size_t progress = 0;
        std::optional<std::uint64_t> announced;
        bool finished = false;
        // The first callback receives each byte count as it arrives, together with the total when
        // one is known. The second callback signals the end of the download.
        auto bytes = (**update).download(
            [&](std::size_t n, std::optional<std::uint64_t> total) {
              progress += n;
              announced = total;
            },
            [&] { finished = true; });
        // A failed download is recorded and the loop moves on to the next framing, so one failure
        // does not hide the rest.
        if (!bytes) {
          ADD_FAILURE() << bytes.error();
          continue;
        }
        EXPECT_EQ(bytes->size(), size);
        // Testing the comparison with EXPECT_TRUE reports only true or false, whereas EXPECT_EQ
        // would print both multi-megabyte strings on a failure.
        EXPECT_TRUE(text_of(bytes->data(), bytes->size()) == package);
        EXPECT_EQ(progress, size);
        // Only a Content-Length response announces its total. Chunked and close-delimited
        // responses must leave it empty.
        EXPECT_EQ(announced, framing == Framing::kContentLength ? std::optional<std::uint64_t>(size)
                                                                : std::nullopt);
        EXPECT_TRUE(finished);
      }
    }
  }
}

}  // namespace
}  // namespace zelvane::platform
