/*
 * One overlay of the overlay daemon per channel and kind, and the calls
 * that create, change and remove it.
 */
#pragma once

#include <gio/gio.h>
#include <pthread.h>

enum OverlayKind {
	OVERLAY_IMAGE,
	OVERLAY_TEXT,
};

struct OverlayRecord {
	gint refCount; /* per signal connection carrying it, the channel's and each call owed */
	enum OverlayKind kind;
	char *camera;           /* "1" for the first channel */
	GVariant *createReply;  /* "(o)", the argument of the remove call */
	char *objectPath;       /* set while the overlay exists */
	GObject *legacyOverlay; /* strong: the record outlives no connection */
	GObject *host;
	gint outOfStep; /* the daemon missed a change of it, atomic */
};

/* Guards both lists and the overlay of every record on them. A POSIX mutex,
 * which the thread checker sees taken (GLib's are futexes it cannot follow). */
extern pthread_mutex_t overlaysMutex;
extern GList *textOverlays;
extern GList *imageOverlays;

/* A record with one reference held by the caller. */
struct OverlayRecord *overlayRecordNew(enum OverlayKind kind, guint channel, GObject *legacyOverlay,
                                       GObject *host);
struct OverlayRecord *overlayRecordRef(struct OverlayRecord *record);
void overlayRecordUnref(struct OverlayRecord *record);
/* For use as a signal connection's destroy notify. */
void overlayRecordRelease(gpointer record, GClosure *closure);

/* Forgets every overlay without telling the daemon (it is gone). */
void forgetAllOverlays(void);

/* True when the overlay exists, was created now, or the create is held
 * until the daemon answers again (overlay_call.h). */
gboolean createOverlay(struct OverlayRecord *record, GError **error);
/* True when no overlay is left, or the remove is held. */
gboolean removeOverlay(struct OverlayRecord *record, GError **error);
/* Whether the overlay daemon holds this record's overlay now. */
gboolean overlayCreated(struct OverlayRecord *record);

/* The "(a{ss})" argument of a change; NULL with error when the name has no key. */
GVariant *buildParams(struct OverlayRecord *record, const char *overlayProperty, const char *value,
                      GError **error);

gboolean setTextProperty(struct OverlayRecord *record, const char *overlayProperty, const char *value,
                         GError **error);
gboolean setImageProperty(struct OverlayRecord *record, const char *overlayProperty, GVariant *value,
                          GError **error);

/* Whether the daemon missed a change of the record since the last call; clears it. */
gboolean takeOutOfStep(struct OverlayRecord *record);
/* Sends every setting of an existing overlay again, as it is now. */
gboolean resendOverlay(struct OverlayRecord *record, GError **error);
