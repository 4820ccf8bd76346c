#include "desktop.h"

#include <gtest/gtest.h>

#include "e2e.h"

namespace lanternfall {
namespace {

using e2e::ScopedEnv;

TEST(DesktopTest, ParsePortsFollowsTheListThenTheSinglePortThenTheDefault) {
  struct Case {
    const char* ports;
    const char* port;
    std::vector<int> want;
  } cases[] = {
      {nullptr, nullptr, {17891}},
      {"", "", {17891}},
      {" 443 ,17891,443,,", nullptr, {443, 17891}},
      {"0,65536,word,-5", nullptr, {17891}},
      {"0,65536,word,-5", "8080", {8080}},
      {"+443", nullptr, {443}},
      {"0443", nullptr, {443}},
      {"65535", nullptr, {65535}},
      {"\t7000\n, \xC2\xA0"
       "7001\xE3\x80\x80",
       nullptr,
       {7000, 7001}},  // Unicode spaces trimmed
      {"+-5,1e3,0x10,99999999999999999999", nullptr, {17891}},
      {nullptr, " 8080", {17891}},  // the single port is not trimmed
      {nullptr, "65536", {17891}},
      {nullptr, "+8080", {8080}},
      {"9000", "8080", {9000}},
  };
  for (const Case& c : cases) {
    ScopedEnv ports("LANTERNFALL_PORTS", c.ports);
    ScopedEnv port("LANTERNFALL_PORT", c.port);
    EXPECT_EQ(parsePorts(), c.want)
        << (c.ports ? c.ports : "(unset)") << " / " << (c.port ? c.port : "(unset)");
  }
}

TEST(DesktopTest, TimeoutsAreCappedAndNonPositiveValuesTakeTheCap) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(dialTimeout(nanoseconds(1)), nanoseconds(1));
  EXPECT_EQ(dialTimeout(kEventTimeout), kEventTimeout);
  EXPECT_EQ(dialTimeout(kPermissionTimeout), kEventTimeout);
  EXPECT_EQ(dialTimeout(nanoseconds(0)), kEventTimeout);
  EXPECT_EQ(dialTimeout(nanoseconds(-1)), kEventTimeout);
  EXPECT_EQ(fanOutWaitLimit(kStatuslineTimeout), kStatuslineTimeout);
  EXPECT_EQ(fanOutWaitLimit(nanoseconds(499'999'999)), nanoseconds(499'999'999));
  EXPECT_EQ(fanOutWaitLimit(nanoseconds(500'000'000)), nanoseconds(500'000'000));
  EXPECT_EQ(fanOutWaitLimit(kEventTimeout), nanoseconds(500'000'000));
  EXPECT_EQ(fanOutWaitLimit(nanoseconds(0)), nanoseconds(500'000'000));
}

}  // namespace
}  // namespace lanternfall
