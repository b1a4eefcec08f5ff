#ifndef ZARNEL_CORE_PLATFORM_TOOL_BOX_H_
#define ZARNEL_CORE_PLATFORM_TOOL_BOX_H_

#include <cstdint>
#include <string>

#include "core/platform/subprocess.h"

namespace zarnel {

// A box for one run of an outside tool: fresh user, network and PID
// namespaces made by the box program (zarnel-tool-box, beside the engine).
// The tool keeps the engine's user and files; it gets a network of its own
// holding only a loopback interface, so it reaches no other host, no local
// service of this machine, and no name server. With a door, the box program
// listens on 127.0.0.1:kBoxProxyPort inside the box and hands every
// connection made there, as a descriptor, through the door (a Unix socket
// the engine keeps the other end of) to the engine's forward proxy: that is
// the box's only way out. Without one, the box has no way out at all.
//
// The box program is the PID namespace's first process' parent; the first
// process runs the tool and ends when the tool ends, and its end ends every
// process left in the box, whatever they hold. The box program ends the
// box when it is itself ended (SIGTERM, SIGKILL, or its parent's death with
// dieWithParent), so stopping the launched process stops the whole tree.

// The port of the forward proxy as tools in a box see it.
inline constexpr uint16_t kBoxProxyPort = 3128;

// command, to be run in a box by the box program at helper. door is the
// box's end of the door, or -1 for a box with no way out; command must die
// with its parent (the door is passed as descriptor 3).
LaunchOptions boxedCommand(const std::string& helper, LaunchOptions command, int door);

// True when helper can make a box on this machine (it makes one that runs
// nothing). False when user namespaces are switched off or refused, or
// helper is missing.
bool toolBoxWorks(const std::string& helper);

// The box program: "zarnel-tool-box --check" or "zarnel-tool-box [--door]
// -- PROGRAM [ARGUMENT...]" (PROGRAM a path). Returns its exit status: the
// tool's (128 + N for death by signal N), 125 when no box could be made,
// 127 when the tool could not be started.
int runToolBox(int argc, char** argv);

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_TOOL_BOX_H_
