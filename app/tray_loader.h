#ifndef ZARNEL_APP_TRAY_LOADER_H_
#define ZARNEL_APP_TRAY_LOADER_H_

namespace zarnel {

// Runs the engine as a tray application (the process entry's branch without
// "--server") and returns the process's exit status.
//
// The tray shell lives in a module (app/tray/tray_module.h) in the
// "modules" folder beside the executable's real path, loaded here with
// dlopen, so that the headless engine links no GUI library. With no display,
// or when the module cannot be loaded, prints one Chinese line naming
// --server on standard error and returns 1. Otherwise the module starts the engine through
// EngineRuntime::start and runs GTK's main loop until "quit" or a stop
// signal (status 0, after EngineRuntime::stop) or a failed start whose
// alert was dismissed (status 1). When the port is held by an engine of
// ours that answers health, the module opens the page instead and the
// status is 0.
//
// Main thread only; call at most once.
int runTrayApplication(int argc, char** argv);

}  // namespace zarnel

#endif  // ZARNEL_APP_TRAY_LOADER_H_
