// The pieces of the application shell that need no display: shared states, the
// context thread, per-user paths.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/app.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace zelvane::platform {
namespace {

// Value type for the state tests: its only purpose is to be a distinct C++ type to register, and
// its n tells the stored instance apart from a rejected one.
struct Counter {
  int n = 0;
};

// EXPECT_EXIT runs the block in a child process. Registering a second Counter must end that child
// with exit code 1 and print the type's full name. The parentheses around "anonymous namespace"
// are escaped because the expected text is a regular expression.
TEST(AppBuilder, ASecondStateOfOneTypeEndsTheProgram) {
  EXPECT_EXIT(
      {
        AppBuilder builder;
        builder.manage_state(std::make_shared<Counter>());
        builder.manage_state(std::make_shared<Counter>());
      },
      ::testing::ExitedWithCode(1),
      "state for type 'zelvane::platform::\\(anonymous namespace\\)::Counter' is already being "
      "managed");
}

TEST(StateRegistry, KeepsTheFirstValueOfEachType) {
  detail::StateRegistry states;
  auto first = std::make_shared<Counter>(Counter{1});
  // put reports true only when the type has no value yet. The second Counter{2} is turned away,
  // get still returns the first pointer, and an unregistered type gives nullptr.
  EXPECT_TRUE(states.put(typeid(Counter), first));
  EXPECT_FALSE(states.put(typeid(Counter), std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(states.get(typeid(Counter)), first.get());
  EXPECT_EQ(states.get(typeid(int)), nullptr);
}

TEST(ContextThread, RunsWithTheStackItWasGivenAndReportsAThrow) {
  // More than a thread gets by default (8 MiB with the usual stack limit): a size that is
  // ignored shows.
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  std::size_t default_size = 0;
  pthread_attr_getstacksize(&defaults, &default_size);
  pthread_attr_destroy(&defaults);
  // Worked example: with the usual 8 MiB default, wanted is 8 + 4 = 12 MiB. A thread that silently
  // kept the default stack would fail the EXPECT_GE below.
  const std::size_t wanted = default_size + (std::size_t{4} << 20);
  auto built = build_on_thread<std::size_t>(wanted, [] {
    pthread_attr_t attr;
    // Reads the attributes of the thread the builder created, so the size seen is the stack it
    // actually got.
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
  });
  ASSERT_TRUE(built.value);
  EXPECT_GE(*built.value, wanted);
  EXPECT_TRUE(built.spawn);
  EXPECT_TRUE(built.value);

  // The throw must not escape build_on_thread. It comes back as an error value holding the
  // exception's what() text.
  auto failed = build_on_thread<int>(wanted, []() -> int { throw std::runtime_error("bad"); });
  ASSERT_FALSE(failed.value);
  EXPECT_EQ(failed.value.error(), "bad");
}

TEST(Paths, ConfigDirFollowsXdgThenHome) {
  const char* saved_home = std::getenv("HOME");
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string home = saved_home ? saved_home : "";
  const std::string xdg = saved_xdg ? saved_xdg : "";
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(app_config_dir("com.quarnel.desktop"), "/xdg/com.quarnel.desktop");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as XDG asks
  EXPECT_EQ(app_config_dir("com.quarnel.desktop"), "/home/u/.config/com.quarnel.desktop");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(app_config_dir("com.quarnel.desktop"), "/home/u/.config/com.quarnel.desktop");
  // Puts the environment back as it was, unsetting a variable that was unset before, so later
  // tests see the original HOME and XDG_CONFIG_HOME.
  saved_home ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
  saved_xdg ? setenv("XDG_CONFIG_HOME", xdg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace zelvane::platform
