// The box program: runs one tool of the engine in namespaces of its own
// (see core/platform/tool_box.h). Installed beside the engine.
#include "core/platform/tool_box.h"

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's check at exit cannot stop the world from inside a new PID
// namespace; it would turn every box's status into its own failure.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) { return zarnel::runToolBox(argc, argv); }
