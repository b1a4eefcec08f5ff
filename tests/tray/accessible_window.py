#!/usr/bin/python3
"""Prints, as JSON, what assistive technology finds in a window that a
process shows: the accessibles of the first showing window of the given role,
depth first, each {"role", "name", "text"} ("text" is null for accessibles
without text). Waits for the window until the deadline; exits 1 without it.
The accessibility bus is found as every reader finds it (AT_SPI_BUS_ADDRESS
first).

Usage: accessible_window.py <pid> <role name> <timeout in seconds>
"""

import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def children(accessible):
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        if child is not None:
            yield child


def find_window(desktop, pid, role):
    # Drops what an earlier look cached, so an application that registered
    # since is seen.
    desktop.clear_cache()
    for application in children(desktop):
        if application.get_process_id() != pid:
            continue
        for window in children(application):
            if window.get_role_name() == role and window.get_state_set().contains(Atspi.StateType.SHOWING):
                return window
    return None


def describe(accessible, found):
    text = Atspi.Text.get_text(accessible, 0, -1) if "Text" in accessible.get_interfaces() else None
    found.append({"role": accessible.get_role_name(), "name": accessible.get_name(), "text": text})
    for child in children(accessible):
        describe(child, found)
    return found


def main(pid, role, timeout):
    if Atspi.init() != 0:
        sys.exit("the accessibility library did not start")
    desktop = Atspi.get_desktop(0)
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        # The registry's news of applications arrives as bus signals.
        while context.iteration(False):
            pass
        try:
            window = find_window(desktop, pid, role)
            if window is not None:
                print(json.dumps(describe(window, [])))
                return
        except GLib.Error as e:
            # An application that is still coming up may not answer yet.
            last_error = e
        if time.monotonic() > deadline:
            sys.exit(f"no showing {role} window of process {pid} within {timeout} s"
                     + (f" (last error: {last_error.message})" if last_error else ""))
        time.sleep(0.05)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(int(sys.argv[1]), sys.argv[2], float(sys.argv[3]))
