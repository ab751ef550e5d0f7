#include "tarnwick/base/fatal.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tarnwick/base/captured_stderr.h"

namespace tarnwick {
namespace {

// Records every panic report for one test, then puts the old hook back.
class RecordingHook {
 public:
  RecordingHook()
      : old_(set_panic_hook([this](const PanicInfo& info) {
          std::lock_guard lock(mutex_);
          seen_.push_back(info);
          unwinding_.push_back(std::uncaught_exceptions() > 0);
        })) {}
  ~RecordingHook() { set_panic_hook(std::move(old_)); }

  std::vector<PanicInfo> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool any_while_unwinding() const {
    std::lock_guard lock(mutex_);
    for (bool u : unwinding_) if (u) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PanicInfo> seen_;
  std::vector<bool> unwinding_;
  PanicHook old_;
};

TEST(Fatal, HookSeesMessageAndCallSiteBeforeUnwinding) {
  RecordingHook hook;
  unsigned plain_line = 0, format_line = 0;
  try {
    plain_line = __LINE__; fatal("a page installs only after its data arrived");
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "a page installs only after its data arrived");
    EXPECT_EQ(e.location().line(), plain_line);
  }
  try {
    format_line = __LINE__; fatal("{} of {} pages", 3, 4);
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "3 of 4 pages");
  }
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "a page installs only after its data arrived");
  EXPECT_EQ(seen[0].location.line(), plain_line);
  EXPECT_TRUE(std::string_view(seen[0].location.file_name()).ends_with("fatal_test.cpp"));
  EXPECT_EQ(seen[1].message, "3 of 4 pages");
  EXPECT_EQ(seen[1].location.line(), format_line);
  EXPECT_FALSE(hook.any_while_unwinding());
}

TEST(Fatal, ReportShape) {
  PanicInfo info{"first\nsecond", SourceLocation::current()};
  EXPECT_EQ(info.report(), fmt::format("panicked at {}:{}:{}:\nfirst\nsecond", info.location.file_name(),
                                       info.location.line(), info.location.column()));
}

TEST(Fatal, DefaultHookNamesTheThread) {
  PanicInfo info{"broken", SourceLocation::current()};
  tarnwick::CapturedStderr captured;
  default_panic_hook(info);
  std::thread([&] { default_panic_hook(info); }).join();
  std::string err = captured.end();
  EXPECT_EQ(err, "thread 'main' " + info.report() + "\n" + "thread '<unnamed>' " + info.report() + "\n");
}

TEST(Fatal, FailingHookDoesNotChangeThePanic) {
  PanicHook old = set_panic_hook([](const PanicInfo&) { fatal("the hook broke"); });
  tarnwick::CapturedStderr captured;
  try {
    fatal("the first rule");
    ADD_FAILURE() << "fatal returned";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "the first rule");
  }
  std::string err = captured.end();
  set_panic_hook(std::move(old));
  EXPECT_NE(err.find("the hook broke"), std::string::npos) << err;
}

TEST(ThreadRoot, ReportsWhatEscapesAndEndsOnlyThatThread) {
  struct Case {
    void (*body)();
    std::string message;  // as reported
    bool at_root;         // located at the thread_root call, not the throw
  };
  const Case cases[] = {
      {[] { fatal("a loader gets a page once"); }, "a loader gets a page once", false},
      {[] { throw std::runtime_error("boom"); }, "uncaught exception: boom", true},
      {[] { throw 42; }, "uncaught exception of an unknown type", true},
  };
  for (const Case& c : cases) {
    RecordingHook hook;
    bool after = false;
    unsigned root_line = 0;
    std::thread worker([&] {
      root_line = __LINE__; thread_root([&] {
        c.body();
        after = true;
      });
    });
    worker.join();
    EXPECT_FALSE(after);
    auto seen = hook.seen();
    ASSERT_EQ(seen.size(), 1u) << c.message;
    EXPECT_EQ(seen[0].message, c.message);
    EXPECT_EQ(seen[0].location.line() == root_line, c.at_root) << c.message;
  }
}

// Stands in for a C library that calls back through a function pointer.
extern "C" void call_back(void (*callback)(void*), void* data) { callback(data); }

TEST(CallbackBoundary, KeepsTheFailureForTheCaller) {
  RecordingHook hook;
  int calls = 0;
  auto callback = [](void* data) {
    callback_boundary([&] {
      ++*static_cast<int*>(data);
      throw std::runtime_error("device lost");
    });
  };
  call_back(callback, &calls);
  call_back(callback, &calls);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(hook.seen().size(), 2u);
  EXPECT_EQ(hook.seen()[0].message, "uncaught exception: device lost");
  // The first failure comes back once on this thread, then nothing.
  EXPECT_THROW(rethrow_from_callback(), std::runtime_error);
  EXPECT_NO_THROW(rethrow_from_callback());
}

}  // namespace
}  // namespace tarnwick
