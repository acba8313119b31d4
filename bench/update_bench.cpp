// Downloading and verifying an update package over loopback, against libsoup alone fetching the
// same URL: throughput ratio (target >= 0.9) and the peak memory the download adds (target <= 1.1
// x the package size). Signs the package with a key pair made for this run by the minisign tool.
#include <glib.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/updater.h"

namespace {

// 64 << 20 = 67,108,864 bytes.
constexpr std::size_t kPackageSize = 64u << 20;
// An odd count, so the median is one real sample (the 4th sorted).
constexpr int kRounds = 7;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

// Runs synchronously, searching PATH, with stdout discarded and stderr inherited. True only when
// the spawn worked and the exit status was 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  return g_spawn_sync(nullptr, argv.data(), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                      nullptr, nullptr, nullptr, &status, nullptr) &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// kB of a /proc/self/status field.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // `field` includes its colon; atol skips the whitespace before the number.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

// Resets the peak RSS to the current RSS.
bool reset_peak() {
  // Writing 5 to clear_refs resets this process's VmHWM to the current RSS. A failed write returns
  // false, and the report then marks the peak as unknown.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return bool(out.flush());
}

// Shared with the server thread as handler data. `release` is filled in after the port is known
// but before any request.
struct Served {
  std::vector<char> package;
  std::string release;
};

// Answers 200 for every path. Anything but /latest.json gets the package, served with
// SOUP_MEMORY_STATIC so the 64 MiB is not copied per request; that relies on `served` outliving
// the server.
void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* served = static_cast<Served*>(data);
  soup_server_message_set_status(msg, 200, nullptr);
  if (std::string(path) == "/latest.json") {
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY,
                                     served->release.data(), served->release.size());
  } else {
    soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_STATIC,
                                     served->package.data(), served->package.size());
  }
}

// libsoup alone fetching the package into memory: soup_session_send_and_read.
double soup_fetch(const std::string& url) {
  // A fresh thread-default context, popped afterwards, keeps this session's sources apart from the
  // server's context.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  SoupSession* session = soup_session_new();
  auto t0 = std::chrono::steady_clock::now();
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  GBytes* body = soup_session_send_and_read(session, msg, nullptr, nullptr);
  auto t1 = std::chrono::steady_clock::now();
  const std::size_t total = body ? g_bytes_get_size(body) : 0;
  if (body) g_bytes_unref(body);
  g_object_unref(msg);
  g_object_unref(session);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  // A short body is reported, but its time still counts.
  if (total != kPackageSize) std::fprintf(stderr, "libsoup fetched %zu bytes\n", total);
  return std::chrono::duration<double>(t1 - t0).count();
}

// libsoup reading the same body without keeping it (a reused buffer): the wire alone.
double soup_stream(const std::string& url) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  SoupSession* session = soup_session_new();
  auto t0 = std::chrono::steady_clock::now();
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  GInputStream* body = soup_session_send(session, msg, nullptr, nullptr);
  // One 256 KiB buffer is reused for every read; the loop ends on EOF (0) or an error (-1).
  std::vector<char> buf(std::size_t{256} * 1024);
  std::size_t total = 0;
  for (gssize n;
       body && (n = g_input_stream_read(body, buf.data(), buf.size(), nullptr, nullptr)) > 0;) {
    total += std::size_t(n);
  }
  auto t1 = std::chrono::steady_clock::now();
  if (body) g_object_unref(body);
  g_object_unref(msg);
  g_object_unref(session);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (total != kPackageSize) std::fprintf(stderr, "libsoup read %zu bytes\n", total);
  return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zelvane-update-bench-XXXXXX";
  if (!g_mkdtemp(tmpl)) {
    std::fprintf(stderr, "g_mkdtemp failed in /tmp\n");
    return 1;
  }
  const std::string dir = tmpl;
  Served served;
  served.package.resize(kPackageSize);
  // A fixed pattern from each index, so every round serves the same bytes.
  for (std::size_t i = 0; i < kPackageSize; ++i) served.package[i] = char((i * 2654435761u) >> 13);
  {
    // The scope closes the stream, so the file is complete before minisign reads it.
    std::ofstream out(dir + "/package", std::ios::binary);
    out.write(served.package.data(), std::streamsize(served.package.size()));
  }
  // -G makes a passwordless (-W) key pair; -S writes package.minisig next to the package. Exit
  // code 2 marks set-up failure, apart from a missed target (1).
  if (!run({"minisign", "-G", "-W", "-p", dir + "/pub", "-s", dir + "/key"}) ||
      !run({"minisign", "-S", "-s", dir + "/key", "-m", dir + "/package"})) {
    std::fprintf(stderr, "minisign failed\n");
    return 2;
  }
  const std::string pubkey = base64(read_file(dir + "/pub"));
  const std::string signature = base64(read_file(dir + "/package.minisig"));
  // The file was needed only for signing; the bytes are served from memory.
  std::remove((dir + "/package").c_str());

  GMainContext* server_ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(server_ctx, FALSE);
  SoupServer* server = nullptr;
  guint port = 0;
  // The server lives on its own thread and context. Port 0 lets the kernel choose, and the thread
  // publishes the bound port for the wait loop below.
  std::thread server_thread([&] {
    g_main_context_push_thread_default(server_ctx);
    server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, serve, &served, nullptr);
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
    soup_server_listen(server, addr, SoupServerListenOptions(0), nullptr);
    g_object_unref(addr);
    g_object_unref(lo);
    GSList* uris = soup_server_get_uris(server);
    port = guint(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    g_main_loop_run(loop);
    g_object_unref(server);
    g_main_context_pop_thread_default(server_ctx);
  });
  while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // Points the release at the package on this server, with its signature.
  served.release =
      R"({"version":"9.0.0","url":")" + origin + R"(/package","signature":")" + signature + "\"}";

  zelvane::platform::UpdaterConfig config;
  config.endpoints = {origin + "/latest.json"};
  config.pubkey = pubkey;
  config.package_type = "none";
  // Always newer, so query() reports the update whatever version 9.0.0 is compared against.
  config.is_newer = [](std::string_view) { return std::optional<bool>(true); };
  auto updater = zelvane::platform::Updater::build(config);
  auto update = updater->query();
  // query() gives an error, no update, or an update; only the last goes on.
  if (!update || !*update) {
    std::fprintf(stderr, "no update: %s\n", update ? "none" : update.error().c_str());
    return 2;
  }

  std::vector<double> soup_times, stream_times, update_times;
  long peak_extra_kb = 0;
  bool peak_known = true;
  for (int round = 0; round < kRounds; ++round) {
    soup_times.push_back(soup_fetch(origin + "/package"));
    stream_times.push_back(soup_stream(origin + "/package"));

    // Once any reset fails, peak_known stays false.
    peak_known = reset_peak() && peak_known;
    // Baseline for this round. For example, 200,000 kB before and a peak of 268,000 kB gives
    // 68,000 kB extra.
    const long before = status_kb("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    // Progress and completion callbacks that do nothing.
    auto bytes = (*update)->download([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    auto t1 = std::chrono::steady_clock::now();
    if (!bytes || bytes->size() != kPackageSize) {
      std::fprintf(stderr, "download failed: %s\n", bytes ? "size" : bytes.error().c_str());
      return 2;
    }
    // The worst round across all rounds is kept.
    peak_extra_kb = std::max(peak_extra_kb, status_kb("VmHWM:") - before);
    update_times.push_back(std::chrono::duration<double>(t1 - t0).count());
  }

  // Ends the loop; the server thread then releases the server before join returns.
  g_main_loop_quit(loop);
  server_thread.join();
  g_main_loop_unref(loop);
  g_main_context_unref(server_ctx);
  std::remove((dir + "/pub").c_str());
  std::remove((dir + "/key").c_str());
  std::remove((dir + "/package.minisig").c_str());
  std::remove(dir.c_str());

  const double mib = double(kPackageSize) / (1 << 20);
  const double soup_rate = mib / median(soup_times);
  const double stream_rate = mib / median(stream_times);
  const double update_rate = mib / median(update_times);
  // Download-and-verify against the in-memory libsoup fetch, e.g. 640 MiB/s over 700 MiB/s gives
  // 0.914.
  const double ratio = update_rate / soup_rate;
  // Extra bytes per package byte: 70,000 kB × 1024 / 67,108,864 ≈ 1.068.
  const double memory = double(peak_extra_kb) * 1024 / double(kPackageSize);
  std::printf("package                 %.0f MiB, %d rounds, medians\n", mib, kRounds);
  std::printf("libsoup fetch (memory)  %.0f MiB/s\n", soup_rate);
  std::printf("download + verify       %.0f MiB/s\n", update_rate);
  std::printf("throughput ratio        %.3f (target >= 0.9)\n", ratio);
  std::printf("libsoup stream, no copy %.0f MiB/s (ratio %.3f; BLAKE2b alone bounds this)\n",
              stream_rate, update_rate / stream_rate);
  std::printf("peak extra memory       %.1f MiB = %.3f x package (target <= 1.1)%s\n",
              double(peak_extra_kb) / 1024, memory, peak_known ? "" : " (peak not resettable)");
  // Succeeds only when both targets are met.
  return ratio >= 0.9 && memory <= 1.1 ? 0 : 1;
}
