// What the tray opens and says about the page, from the build's page
// address and the port the engine serves its page on.
#include "app/page_address.h"

#include <string>

#include <gtest/gtest.h>

namespace zarnel {
namespace {

TEST(TrayPageTest, OpensThePageActuallyServedAndNeverAHeldUsualPort) {
  const std::string own = "http://127.0.0.1:8766/";
  const std::string site = "https://zarnel.app/video/";
  const std::string moved =
      "本机视频页面端口 8766 已被其他程序占用，视频页面改在 http://127.0.0.1:40123/ 上提供";
  const struct {
    std::string configured;
    uint16_t servedPort;
    std::string address;
    std::string notice;
  } cases[] = {
      {own, 8766, own, ""},
      {own, 40123, "http://127.0.0.1:40123/", moved},
      {own, 0, "", "本机视频页面无法提供"},
      // A product site is opened as it is, wherever the engine's own page is.
      {site, 8766, site, ""},
      {site, 40123, site, ""},
      {site, 0, site, ""},
  };
  for (const auto& c : cases) {
    const TrayPage page = trayPage(c.configured, c.servedPort);
    EXPECT_EQ(page.address, c.address) << c.configured << " " << c.servedPort;
    EXPECT_EQ(page.notice, c.notice) << c.configured << " " << c.servedPort;
  }
}

// A second launch finds an engine of ours running; where its page is, it
// cannot ask: it opens the usual port only when this user serves it.
TEST(TrayPageTest, ASecondLaunchOpensTheUsualPortOnlyWhenThisUserServesIt) {
  const std::string own = "http://127.0.0.1:8766/";
  const std::string site = "https://zarnel.app/video/";
  const std::string elsewhere =
      "本机视频页面端口 8766 已被其他程序占用，因此不打开这个地址；视频页面的实际地址见已在运行的"
      "视频引擎的托盘菜单（无界面运行时见它的标准错误输出）。";
  const struct {
    std::string configured;
    bool usualPortOurs;
    std::string address;
    std::string notice;
  } cases[] = {
      {own, true, own, ""},
      {own, false, "", elsewhere},
      {site, true, site, ""},
      {site, false, site, ""},
  };
  for (const auto& c : cases) {
    const TrayPage page = runningEnginePage(c.configured, c.usualPortOurs);
    EXPECT_EQ(page.address, c.address) << c.configured << " " << c.usualPortOurs;
    EXPECT_EQ(page.notice, c.notice) << c.configured << " " << c.usualPortOurs;
  }
}

TEST(TrayPageTest, TheMovedNoticeNamesTheUsualPortAndTheNewAddress) {
  EXPECT_EQ(movedPageNotice(51234),
            "本机视频页面端口 8766 已被其他程序占用，视频页面改在 http://127.0.0.1:51234/ 上提供");
  EXPECT_EQ(ownPageAddress(51234), "http://127.0.0.1:51234/");
}

}  // namespace
}  // namespace zarnel
