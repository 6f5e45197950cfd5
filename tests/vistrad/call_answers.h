#pragma once
// The answers of a client's asynchronous calls, counted as they come: the
// replies, and the errors by their D-Bus name (else their text).

#include <gio/gio.h>

#include <map>
#include <string>

struct CallAnswers {
	int ok = 0;
	std::map<std::string, int> errors;

	int all() const
	{
		int n = ok;
		for (const auto &e : errors)
			n += e.second;
		return n;
	}

	// The completion of g_dbus_connection_call, with the counts as its data.
	static void count(GObject *source, GAsyncResult *result, gpointer data)
	{
		auto *a = static_cast<CallAnswers *>(data);
		GError *error = nullptr;
		GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
		if (reply) {
			a->ok++;
			g_variant_unref(reply);
		} else {
			// GDBus wrote the error on its worker thread: GLib reads it here,
			// behind the locks it shares with that thread.
			char *name = g_dbus_error_get_remote_error(error);
			char *text = name ? name : g_strdup(error->message);
			a->errors[text]++;
			g_free(text);
			g_error_free(error);
		}
	}
};
