#ifndef ZARNEL_APP_PAGE_ADDRESS_H_
#define ZARNEL_APP_PAGE_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zarnel {

// The address of the page this engine serves on port: http://127.0.0.1:<port>/.
std::string ownPageAddress(uint16_t port);

// The line said when the usual page port (kPagePort) was held by another
// program and the page is served on port instead (no final punctuation):
// "本机视频页面端口 8766 已被其他程序占用，视频页面改在 http://127.0.0.1:<port>/ 上提供".
std::string movedPageNotice(uint16_t port);

// What the tray's "打开 Zarnel 视频下载" opens, and the line its menu shows
// about it (empty when there is nothing to say).
struct TrayPage {
  std::string address;  // empty: there is no page to open
  std::string notice;
};

// configured is the build's page address, servedPort the port the engine
// serves its page on (0: none). A configured address other than the
// engine's usual own page (a product site) is opened as it is. Otherwise
// the page actually served is opened, with movedPageNotice when it is not
// on the usual port; without a page nothing is opened (never the usual
// port, which someone else may answer).
TrayPage trayPage(std::string_view configured, uint16_t servedPort);

// For a launch that found an engine of ours already running: its page is
// opened on the usual port only when this user's socket serves it there
// (usualPortOurs); otherwise nothing is opened and the notice says where to
// find the address.
TrayPage runningEnginePage(std::string_view configured, bool usualPortOurs);

}  // namespace zarnel

#endif  // ZARNEL_APP_PAGE_ADDRESS_H_
