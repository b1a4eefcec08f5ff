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

TEST(TrayPageTest, TheMovedNoticeNamesTheUsualPortAndTheNewAddress) {
  EXPECT_EQ(movedPageNotice(51234),
            "本机视频页面端口 8766 已被其他程序占用，视频页面改在 http://127.0.0.1:51234/ 上提供");
  EXPECT_EQ(ownPageAddress(51234), "http://127.0.0.1:51234/");
}

}  // namespace
}  // namespace zarnel
