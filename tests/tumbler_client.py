#!/usr/bin/python3
"""Asks tumbler, the thumbnail service Thunar uses, for thumbnails the way
Thunar does: through org.freedesktop.thumbnails.Thumbnailer1 on the session
bus.

    tumbler_client.py normal|large FILE...

Queues the files, in order, in one request, each with its content type as
GIO tells it, and waits for the request to finish (two minutes at most).
One line per file on standard output, tab-separated:

    FILE  ready  PATH-OF-THE-CACHED-THUMBNAIL
    FILE  error  MESSAGE
    FILE  none   (no answer about it)
"""
import hashlib
import os
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.thumbnails.Thumbnailer1"
PATH = "/org/freedesktop/thumbnails/Thumbnailer1"


def main():
    flavor, paths = sys.argv[1], sys.argv[2:]
    files = [Gio.File.new_for_path(p) for p in paths]
    uris = [f.get_uri() for f in files]
    types = [f.query_info("standard::content-type", Gio.FileQueryInfoFlags.NONE, None).get_content_type() for f in files]
    outcome = {}
    handle = None
    loop = GLib.MainLoop()

    def on_signal(_connection, _sender, _path, _interface, signal, parameters):
        args = parameters.unpack()
        if args[0] != handle:
            return
        if signal == "Ready":
            for uri in args[1]:
                name = hashlib.md5(uri.encode()).hexdigest() + ".png"
                outcome[uri] = ("ready", os.path.join(GLib.get_user_cache_dir(), "thumbnails", flavor, name))
        elif signal == "Error":
            for uri in args[1]:
                outcome[uri] = ("error", args[3].replace("\n", " "))
        elif signal == "Finished":
            loop.quit()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.signal_subscribe(NAME, NAME, None, PATH, None, Gio.DBusSignalFlags.NONE, on_signal)
    reply = bus.call_sync(NAME, PATH, NAME, "Queue", GLib.Variant("(asasssu)", (uris, types, flavor, "default", 0)),
                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    handle = reply.unpack()[0]
    GLib.timeout_add_seconds(120, loop.quit)
    loop.run()
    for path, uri in zip(paths, uris):
        status, detail = outcome.get(uri, ("none", ""))
        print(path, status, detail, sep="\t", flush=True)


if __name__ == "__main__":
    main()
