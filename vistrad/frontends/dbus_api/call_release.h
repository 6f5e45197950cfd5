#pragma once
// Where the arguments of refused calls are let go. GDBus builds a call's
// arguments on its own thread before the daemon sees them: for an oversized
// batch that is tens of thousands of small blocks, and freeing them (then
// giving the heap back to the system) takes the main loop, which also runs
// every frame, longer than refusing the call did. Both go to a thread of
// their own. Called from the main loop's thread only.

#include <glib.h>

// Takes a reference to value. Once the main loop's current dispatch is over
// (the call's invocation, which holds the other references, is gone by then)
// that last reference is dropped on the release thread.
void dbus_release_later(GVariant *value);
// Trims the heap on the release thread after what was handed to it before,
// at most once in 200 ms.
void dbus_trim_later(void);
// Drops what still waits, lets the thread finish what it was given and ends
// it. Safe to call when nothing was handed over; later calls start anew.
void dbus_release_stop(void);
