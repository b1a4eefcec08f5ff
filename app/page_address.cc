#include "app/page_address.h"

#include "app/engine_runtime.h"

namespace zarnel {

std::string ownPageAddress(uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::string movedPageNotice(uint16_t port) {
  return "本机视频页面端口 " + std::to_string(kPagePort) + " 已被其他程序占用，视频页面改在 " +
         ownPageAddress(port) + " 上提供";
}

TrayPage trayPage(std::string_view configured, uint16_t servedPort) {
  if (configured != ownPageAddress(kPagePort)) return {std::string(configured), ""};
  if (servedPort == kPagePort) return {std::string(configured), ""};
  if (servedPort == 0) return {"", "本机视频页面无法提供"};
  return {ownPageAddress(servedPort), movedPageNotice(servedPort)};
}

TrayPage runningEnginePage(std::string_view configured, bool usualPortOurs) {
  if (configured != ownPageAddress(kPagePort) || usualPortOurs) return {std::string(configured), ""};
  return {"", "本机视频页面端口 " + std::to_string(kPagePort) +
                  " 已被其他程序占用，因此不打开这个地址；视频页面的实际地址见已在运行的视频引擎的托盘菜单"
                  "（无界面运行时见它的标准错误输出）。"};
}

}  // namespace zarnel
