// The program's entry: assembles the application and hands the main thread to
// the event loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "platform/app.h"
#include "platform/autostart.h"
#include "platform/global_shortcut.h"
#include "platform/single_instance.h"
#include "platform/thread.h"
#include "platform/window_state.h"
#include "src/desktop_host.h"
#include "src/page_policies.h"
#include "src/startup.h"
#include "src/states.h"
#include "src/window_events.h"

using namespace zelvane;

namespace {

platform::ShellConfig shell_config(const context::AppContext& ctx) {
  platform::ShellConfig config;
  config.identifier = ctx.config.identifier;
  config.package_name = ctx.package_info.name;
  config.version = ctx.package_info.version_text();
  const context::DefaultWindowIcon& icon = ctx.default_window_icon;
  config.default_window_icon = platform::Image{
      icon.width, icon.height, std::vector<uint8_t>(icon.rgba.begin(), icon.rgba.end())};
  const context::AssetProvider* assets = ctx.assets.get();
  config.local_asset =
      [assets](std::string_view path) -> std::optional<platform::ShellConfig::LocalAsset> {
    auto served = context::serve_local_path(*assets, path);
    if (!served) return std::nullopt;
    return platform::ShellConfig::LocalAsset{std::move(served->key), std::move(served->bytes)};
  };
#ifdef ZELVANE_BENCH_SWITCH
  // Only the build the benchmarks and end-to-end tests run reads this.
  const char* bench = std::getenv("ZELVANE_BENCH_READY");
  // Only the exact value "1" turns on the first-load report; any other value, or none, leaves it
  // off.
  config.report_first_load = bench != nullptr && std::string_view(bench) == "1";
#endif
#ifdef ZELVANE_MOCK_CAPTURE_DEVICES
  config.mock_capture_devices = true;
#endif
  return config;
}

}  // namespace

// Plugins, states and hooks are all registered on the builder before build(). The Updates, NoShare
// and Downloads states are then reached through app.state<>().
int main(int argc, char** argv) {
  platform::AppBuilder builder;
  builder.register_plugin(platform::single_instance_plugin(on_second_instance));
  builder.register_plugin(
      platform::window_state_plugin(std::string(kWindowStateFile), kWindowStateFlags));
  builder.register_plugin(
      std::make_unique<platform::AutostartPlugin>(std::vector<std::string>{"--autostart"}));
  // The updater needs nothing attached: each check builds one from the
  // application context's updater settings.
  builder.register_plugin(std::make_unique<platform::GlobalShortcutPlugin>());
#ifdef ZELVANE_E2E_UPDATE_DEADLINE
  // The end-to-end build gives up on a slow update host sooner.
  builder.manage_state(
      std::make_shared<Updates>(std::chrono::seconds(ZELVANE_E2E_UPDATE_DEADLINE)));
#else
  builder.manage_state(std::make_shared<Updates>());
#endif
  builder.manage_state(std::make_shared<NoShare>());
  builder.manage_state(std::make_shared<Downloads>());
  builder.set_setup_hook(setup_app);
  builder.add_window_event_listener(on_window_event);
  builder.set_permission_request_handler(on_permission_request);

  // The application context is built on its own thread with a stack of kContextThreadStack bytes.
  // The result tells apart a thread that could not start (`spawn`) from a build that failed inside
  // it (`value`).
  auto built = platform::build_on_thread<context::AppContext>(
      kContextThreadStack, [] { return context::build_app_context(context::EmbeddedAssets()); });
  if (!built.spawn) {
    platform::fatal("unable to create thread with 8MiB stack: " + built.spawn.error());
  }
  // A build failure prints its message, flushes all streams and ends with status 101 through
  // _Exit, which runs no destructors or atexit handlers.
  if (!built.value) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 built.value.error().c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  // The context is moved into its shared home before shell_config runs, so the provider pointer
  // captured by the local-asset lookup points into this copy. The app then keeps that copy alive.
  auto ctx = std::make_shared<context::AppContext>(std::move(*built.value));

  // The shell configuration and the command-line arguments go to the platform builder, and any
  // build error is fatal.
  auto app = builder.build(shell_config(*ctx), argc, argv);
  if (!app) platform::fatal("error while starting Zelvane: " + app.error());
  (*app)->manage(ctx);
  (*app)->manage(std::make_shared<platform::CommandBridgeHooks>(command_bridge_hooks(**app)));
  // Runs only after the context and the command bridge hooks are managed by the app.
  ctx->assets->setup_notice();
  // The event loop takes over the main thread from here.
  platform::run_event_loop(**app);
}
