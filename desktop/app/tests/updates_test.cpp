// The update loop with a fake updater and a clock that only counts.
#include <gtest/gtest.h>

#include "fixture.h"

namespace korvane_desktop_lib {
namespace {

using testing::FakeUpdater;

// Each call of the returned function hands out the same fake, so a test can change its behaviour
// between checks and read its counters afterwards. The counter is held by raw pointer and must
// outlive the returned function.
updates::ObtainUpdater obtain(const std::shared_ptr<FakeUpdater>& fake, int* obtained = nullptr) {
  return [fake, obtained]() -> tl::expected<std::shared_ptr<updates::Updater>, std::string> {
    if (obtained) ++*obtained;
    return fake;
  };
}

const updates::Update NEWER{"0.2.0", "https://example.com/korvane-0.2.0", "sig"};

TEST(UpdateLoop, ChecksAtStartThenEverySixHoursUntilOneIsParked) {
  // The parked update is shared by the whole process and may be left over from another test, so it
  // is cleared first.
  updates::forget_parked();
  auto fake = std::make_shared<FakeUpdater>();
  fake->offline = true;
  std::vector<std::chrono::seconds> sleeps;
  updates::update_loop(obtain(fake), [&](std::chrono::seconds s) {
    sleeps.push_back(s);
    EXPECT_FALSE(updates::parked());
    // Checks 1 and 2 fail offline, 3 and 4 find nothing newer, and check 5 finds NEWER, which ends
    // the loop. That gives five checks but only four sleeps of 21600 seconds.
    if (sleeps.size() == 2) fake->offline = false;  // then: nothing newer
    if (sleeps.size() == 4) fake->offer = NEWER;
  });
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(4, std::chrono::seconds(21600)));
  EXPECT_EQ(fake->checks, 5);
  EXPECT_EQ(fake->downloads, 1);
  EXPECT_TRUE(updates::parked());
  EXPECT_EQ(fake->installs, 0);

  updates::install_parked();
  EXPECT_EQ(fake->verifies, 1);
  EXPECT_EQ(fake->installs, 1);
  EXPECT_EQ(fake->installed, "program 0.2.0");
  EXPECT_FALSE(updates::parked());
  updates::install_parked();  // parked once, installed once
  EXPECT_EQ(fake->installs, 1);
}

TEST(UpdateLoop, BadSignatureIsNeverParked) {
  updates::forget_parked();
  auto fake = std::make_shared<FakeUpdater>();
  fake->offer = NEWER;
  fake->bad_signature = true;
  int sleeps = 0;
  updates::update_loop(obtain(fake), [&](std::chrono::seconds s) {
    EXPECT_EQ(s, std::chrono::seconds(21600));
    EXPECT_FALSE(updates::parked());
    // Three downloads fail verification, one before each sleep; the fourth runs after the flag is
    // cleared and is parked.
    if (++sleeps == 3) fake->bad_signature = false;
  });
  EXPECT_EQ(fake->downloads, 4);
  EXPECT_TRUE(updates::parked());
}

TEST(UpdateLoop, ExitWithNothingParkedTouchesNoUpdater) {
  updates::forget_parked();
  auto fake = std::make_shared<FakeUpdater>();
  int obtained = 0;
  // Comparing with false also proves success, since an expected that holds an error never equals a
  // value.
  EXPECT_EQ(updates::update_once(obtain(fake, &obtained)), false);
  updates::install_parked();
  EXPECT_EQ(obtained, 1);
  EXPECT_EQ(fake->verifies + fake->installs, 0);
}

TEST(UpdateLoop, ObtainFailureIsAnError) {
  updates::ObtainUpdater broken = []() -> tl::expected<std::shared_ptr<updates::Updater>, std::string> {
    return tl::make_unexpected(std::string("no endpoint"));
  };
  auto once = updates::update_once(broken);
  // This asks whether a value is present, not whether the value is false.
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error(), "no endpoint");
}

}  // namespace
}  // namespace korvane_desktop_lib
