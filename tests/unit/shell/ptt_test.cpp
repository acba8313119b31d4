/*
 * Checks the exact order of desktop calls that set_push_to_talk makes. FakeDesktop writes
 * registrations, unregistrations and emitted key events into one log, so interleaving is visible,
 * and take() shows what happened since the previous check. PttBindingSlot carries the bound code
 * between calls. Refused codes and refused registrations must both leave nothing bound.
 */
#include "src/ptt.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/key_codes.h"

namespace zelvane {
namespace {

// Records what set_push_to_talk asks of the desktop, in order.
class FakeDesktop : public PttDesktop {
 public:
  // The attempt is logged before the refusal, so refused registrations still appear. Only accepted
  // handlers are stored, so handlers[i] belongs to the i-th successful registration.
  platform::Status register_shortcut(const platform::Shortcut& shortcut,
                                     platform::ShortcutHandler handler) override {
    log.push_back("register " + std::to_string(shortcut.key));
    if (refuse) return platform::Status::failure("the key is taken");
    handlers.push_back(std::move(handler));
    return platform::Status();
  }
  // This always reports failure. The rebind tests show set_push_to_talk still emits the release
  // and registers the new key afterwards.
  platform::Status unregister_shortcut(const platform::Shortcut& shortcut) override {
    log.push_back("unregister " + std::to_string(shortcut.key));
    return platform::Status::failure("ignored");
  }
  // The emitter writes into the same log, which shows where the release event falls between
  // unregister and register.
  std::function<void(const std::string&, bool)> emitter() override {
    return [this](const std::string& code, bool down) {
      log.push_back("ptt " + code + (down ? " down" : " up"));
    };
  }

  // Returns the log and leaves it empty, so each expectation covers only the calls since the last
  // take.
  std::vector<std::string> take() { return std::exchange(log, {}); }

  std::vector<std::string> log;
  std::vector<platform::ShortcutHandler> handlers;
  bool refuse = false;
};

// Dereferences the parse result unchecked, so it must only be given codes that parse_key_code
// accepts.
std::string key_of(const char* code) { return std::to_string(*platform::parse_key_code(code)); }

using Log = std::vector<std::string>;
// The empty optional is both the unbound state of a slot and a request to clear it.
const std::optional<std::string> kNone;
const std::string kOk = "ok";
const std::string kUnsupported = "error " + std::string(kUnsupportedKey);

// Reduces a Status to "ok" or "error " plus its message, so results compare as plain strings.
std::string answer(const platform::Status& status) {
  return status ? kOk : "error " + status.error();
}

TEST(PushToTalk, BindPressReleaseRebindAndClear) {
  PttBindingSlot slot;
  FakeDesktop desktop;
  EXPECT_EQ(answer(set_push_to_talk(slot, "KeyV", desktop)), kOk);
  EXPECT_EQ(desktop.take(), Log{"register " + key_of("KeyV")});
  ASSERT_EQ(desktop.handlers.size(), 1u);
  // Calling the stored handler directly plays the part of the desktop firing the shortcut; the
  // emitter then reports the bound code with down or up.
  desktop.handlers[0](platform::ShortcutState::pressed);
  desktop.handlers[0](platform::ShortcutState::released);
  EXPECT_EQ(desktop.take(), (Log{"ptt KeyV down", "ptt KeyV up"}));
  EXPECT_EQ(slot.binding.code, "KeyV");
  EXPECT_EQ(slot.binding.modifiers, 0u);

  // The same code again: nothing at all.
  EXPECT_EQ(answer(set_push_to_talk(slot, "KeyV", desktop)), kOk);
  EXPECT_EQ(desktop.take(), Log{});

  // Another key: the old one is released before the new one is registered.
  EXPECT_EQ(answer(set_push_to_talk(slot, "KeyB", desktop)), kOk);
  // Rebinding unregisters the old key, then emits an up event for it, then registers the new key.
  EXPECT_EQ(desktop.take(),
            (Log{"unregister " + key_of("KeyV"), "ptt KeyV up", "register " + key_of("KeyB")}));

  // Clearing in each of its forms: one release, then nothing.
  EXPECT_EQ(answer(set_push_to_talk(slot, std::string(), desktop)), kOk);
  EXPECT_EQ(desktop.take(), (Log{"unregister " + key_of("KeyB"), "ptt KeyB up"}));
  EXPECT_EQ(answer(set_push_to_talk(slot, kNone, desktop)), kOk);
  EXPECT_EQ(desktop.take(), Log{});
  // Clearing with an empty string and clearing with nullopt end in the same unbound state.
  EXPECT_EQ(slot.binding.code, kNone);
}

// Every case is refused with kUnsupported and leaves the slot empty. Only the first case logs
// anything: the old binding is released before the code is judged, and later cases find nothing
// bound. Thirty-three 'K's exceed the length limit; thirty-two pass length but are still refused.
TEST(PushToTalk, AcceptanceTestsInOrder) {
  PttBindingSlot slot;
  FakeDesktop desktop;
  ASSERT_EQ(answer(set_push_to_talk(slot, "KeyV", desktop)), kOk);
  desktop.take();
  struct Case {
    std::string code;
    Log log;  // what happens before the answer
  } cases[] = {
      // The first refusal still releases "KeyV"; after it nothing is bound.
      {std::string(33, 'K'), {"unregister " + key_of("KeyV"), "ptt KeyV up"}},
      {"Key V", {}},
      {"Mouse1", {}},
      {"mouse1", {}},  // the prefix test is case-sensitive; the code-name test refuses it
      {std::string(32, 'K'), {}},
      {"Key\xC3\x9C", {}},  // a non-ASCII letter within 32 bytes
      {"keyv", {}},
      {"Key-V", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(set_push_to_talk(slot, c.code, desktop)), kUnsupported) << c.code;
    EXPECT_EQ(desktop.take(), c.log) << c.code;
    EXPECT_EQ(slot.binding.code, kNone);
  }
}

// Plausibility is weaker than acceptance: "mouse1" passes here although set_push_to_talk refuses
// it above. Length caps at 32 bytes, and spaces and non-ASCII bytes fail.
TEST(PushToTalk, PlausibleCodes) {
  EXPECT_TRUE(plausible_key_code(std::string(32, 'a')));
  EXPECT_FALSE(plausible_key_code(std::string(33, 'a')));
  EXPECT_TRUE(plausible_key_code("mouse1"));
  EXPECT_FALSE(plausible_key_code("Mouse"));
  EXPECT_FALSE(plausible_key_code("Key V"));
  EXPECT_FALSE(plausible_key_code("\xC3\x9C"));
}

// A refused registration returns the desktop's own message after the old key was already released,
// and the slot stays empty. Because nothing counts as bound, asking for KeyB again retries the
// registration instead of taking the same-code shortcut.
TEST(PushToTalk, RegistrationFailureIsAnsweredAndLeavesNothingBound) {
  PttBindingSlot slot;
  FakeDesktop desktop;
  ASSERT_EQ(answer(set_push_to_talk(slot, "KeyV", desktop)), kOk);
  desktop.take();
  desktop.refuse = true;
  EXPECT_EQ(answer(set_push_to_talk(slot, "KeyB", desktop)), "error the key is taken");
  EXPECT_EQ(desktop.take(),
            (Log{"unregister " + key_of("KeyV"), "ptt KeyV up", "register " + key_of("KeyB")}));
  EXPECT_EQ(slot.binding.code, kNone);
  // Trying the same key again tries to register it again.
  EXPECT_EQ(answer(set_push_to_talk(slot, "KeyB", desktop)), "error the key is taken");
  EXPECT_EQ(desktop.take(), Log{"register " + key_of("KeyB")});
}

}  // namespace
}  // namespace zelvane
