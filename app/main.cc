#include <cstring>

#include "app/tray_loader.h"

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0) {
      // Headless mode arrives with the HTTP server.
      return 0;
    }
  }
  return zarnel::runTrayApplication(argc, argv);
}
