#ifndef ZARNEL_APP_TRAY_LOADER_H_
#define ZARNEL_APP_TRAY_LOADER_H_

namespace zarnel {

// Runs the engine as a tray application (the process entry's branch without
// "--server"). Returns the process's exit status.
int runTrayApplication(int argc, char** argv);

}  // namespace zarnel

#endif  // ZARNEL_APP_TRAY_LOADER_H_
