#!/usr/bin/python3
"""Asks GNOME's thumbnail factory for thumbnails the way GNOME Files does.

    thumbnail_factory_client.py normal|large FILE...

For each file: its content type as GIO tells it, can_thumbnail, then
generate_thumbnail and save_thumbnail (or create_failed_thumbnail when
generating fails). One line per file on standard output, tab-separated:

    FILE  saved  PATH-OF-THE-CACHED-THUMBNAIL
    FILE  failed  MESSAGE
    FILE  refused  CONTENT-TYPE
"""
import sys

import gi

gi.require_version("GnomeDesktop", "3.0")
from gi.repository import Gio, GLib, GnomeDesktop  # noqa: E402

SIZES = {
    "normal": GnomeDesktop.DesktopThumbnailSize.NORMAL,
    "large": GnomeDesktop.DesktopThumbnailSize.LARGE,
}


def main():
    factory = GnomeDesktop.DesktopThumbnailFactory.new(SIZES[sys.argv[1]])
    for path in sys.argv[2:]:
        gfile = Gio.File.new_for_path(path)
        info = gfile.query_info("standard::content-type,time::modified", Gio.FileQueryInfoFlags.NONE, None)
        uri = gfile.get_uri()
        content_type = info.get_content_type()
        mtime = info.get_attribute_uint64("time::modified")
        if not factory.can_thumbnail(uri, content_type, mtime):
            print(path, "refused", content_type, sep="\t", flush=True)
            continue
        try:
            pixbuf = factory.generate_thumbnail(uri, content_type, None)
        except GLib.Error as error:
            factory.create_failed_thumbnail(uri, mtime, None)
            print(path, "failed", error.message.replace("\n", " "), sep="\t", flush=True)
            continue
        factory.save_thumbnail(pixbuf, uri, mtime, None)
        print(path, "saved", factory.lookup(uri, mtime) or "", sep="\t", flush=True)


if __name__ == "__main__":
    main()
