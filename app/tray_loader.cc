#include "app/tray_loader.h"

#include <cstdio>

namespace zarnel {

// Until the tray lands, only headless mode exists.
int runTrayApplication(int, char**) {
  std::fputs("Zarnel Video Engine: 托盘模式尚未提供，请使用 --server 以无界面方式运行。\n", stderr);
  return 1;
}

}  // namespace zarnel
