#!/usr/bin/python3
"""What programs built on GLib make of a file: its type by content alone
(GIO), and its picture through gdk-pixbuf, in one process.

  pixbuf_client.py mime FILE...         the type GIO gives each file's bytes, one a line
  pixbuf_client.py load IN OUT [IN OUT...]   Pixbuf.new_from_file (as Eye of GNOME)
  pixbuf_client.py stream IN OUT [IN OUT...] PixbufLoader fed 4 KiB at a time (as quick look)
  pixbuf_client.py time ROUNDS FILE...       each file loaded ROUNDS times, the files in turn
                                             each round; one line a file: its median in µs

Each picture goes to OUT as "WIDTH HEIGHT\\n" and its rows of straight RGBA;
each file gets one line on standard output, "ok" or "error: MESSAGE"; the
last line is "maxrss KIB", this process's peak resident set.
"""
import resource
import statistics
import sys
import time

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gio, GdkPixbuf, GLib  # noqa: E402


def write_picture(pixbuf, path):
    if not pixbuf.get_has_alpha():
        pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    pixels = pixbuf.get_pixels()
    with open(path, "wb") as out:
        out.write(b"%d %d\n" % (width, height))
        for row in range(height):
            out.write(pixels[row * stride : row * stride + width * 4])


def streamed(path):
    loader = GdkPixbuf.PixbufLoader()
    try:
        with open(path, "rb") as source:
            while chunk := source.read(4096):
                loader.write(chunk)
    finally:
        loader.close()
    return loader.get_pixbuf()


def main():
    command, files = sys.argv[1], sys.argv[2:]
    if command == "mime":
        for path in files:
            with open(path, "rb") as source:
                data = source.read(4096)
            print(Gio.content_type_guess(None, data)[0])
        return
    if command == "time":
        rounds, files = int(files[0]), files[1:]
        spent = {path: [] for path in files}
        for _ in range(rounds):
            for path in files:
                start = time.perf_counter()
                GdkPixbuf.Pixbuf.new_from_file(path)
                spent[path].append(time.perf_counter() - start)
        for path in files:
            print("%d" % (statistics.median(spent[path]) * 1e6))
        return
    load = GdkPixbuf.Pixbuf.new_from_file if command == "load" else streamed
    for source, target in zip(files[::2], files[1::2]):
        try:
            write_picture(load(source), target)
            print("ok", flush=True)
        except GLib.Error as error:
            print("error: " + error.message.replace("\n", " "), flush=True)
    print("maxrss %d" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


main()
