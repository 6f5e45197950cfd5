/*
 * Calls to the overlay daemon that hold the calling thread (the video
 * service's) for OVERLAY_CALL_WAIT_MS at the most.
 *
 * A call the daemon does not answer in that time stays outstanding: its
 * answer is taken whenever it comes. Until every answer owed has come the
 * daemon counts as stalled and no further call is made; callers keep what
 * they meant to send. Once the last answer owed is in, the resume hook runs
 * on the host's main context so that what was held can be sent.
 */
#pragma once

#include <gio/gio.h>

#define OVERLAY_CALL_WAIT_MS 1000

/* An answer that came after its caller stopped waiting, on the host's
 * context: reply, or NULL with error. */
typedef void (*OverlayLateAnswer)(gpointer data, GVariant *reply, const GError *error);

/* Once, before the first call, on the thread whose context is the host's. */
void overlayCallsStart(void (*resumed)(void));
/* The daemon left the bus: it owes nothing any more, and what it still
 * answers belongs to its overlays, which are gone. */
void overlayCallsReset(void);
gboolean overlayDaemonStalled(void);

enum OverlayCallOutcome {
	OVERLAY_CALL_ANSWERED, /* *reply set, or NULL with error */
	OVERLAY_CALL_HELD,     /* not made (stalled), or its answer comes late */
};

struct OverlayCallee {
	const char *name;
	const char *path;
	const char *iface;
};

/*
 * Calls member with params (consumed). late, when not NULL, gets the answer
 * of a call held after it was made; data is released with destroy in every
 * case, on any thread.
 */
enum OverlayCallOutcome overlayCall(const struct OverlayCallee *callee, const char *member, GVariant *params,
                                    GVariant **reply, GError **error, OverlayLateAnswer late, gpointer data,
                                    GDestroyNotify destroy);
