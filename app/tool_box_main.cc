// The box program: runs one tool of the engine in namespaces of its own
// (see core/platform/tool_box.h). Installed beside the engine.
#include "core/platform/tool_box.h"

int main(int argc, char** argv) { return zarnel::runToolBox(argc, argv); }
