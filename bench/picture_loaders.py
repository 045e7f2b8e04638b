#!/usr/bin/python3
"""What a drawing's picture costs a viewer, through the gdk-pixbuf loader and
the Qt image plugin, against a bare PNG of the same picture.

    picture_loaders.py BUILD_DIR [--rounds N]

Installs the build under a private prefix prepared as the loaders' tests do
(tests/loaders/prepare_prefix.sh: the MIME database and gdk-pixbuf's
loaders' cache), then, for every drawing of ../shared/corpus/cdr:

  thumbnailer  velquor-thumbnailer --pixels on the drawing, alone, started
               from this script: the confined decoding the loaders pay for
  loader       the drawing through gdk-pixbuf (Pixbuf.new_from_file, in
               tests/loaders/pixbuf_client.py) and through QImageReader
               (tests/loaders/qt_image_client), which run the thumbnailer
  png          the drawing's picture as a bare PNG file (the thumbnailer's
               own, of the whole picture) through the same host: the floor

Each host loads its files in turn for N rounds in one process, so that the
machine's drift hits them alike; the figure is the median per picture. The
goal: loader - thumbnailer <= 2 ms. Then each host's peak resident memory
(ru_maxrss) after loading one drawing, against the same after its bare PNG.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pkg_variable(name):
    return subprocess.run(["pkg-config", "--variable=" + name, "gdk-pixbuf-2.0"], check=True,
                          capture_output=True, text=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    corpus = os.path.join(os.path.dirname(SOURCE), "shared", "corpus", "cdr")
    if not os.path.isdir(corpus):
        sys.exit("picture_loaders.py: no corpus in " + corpus)
    qt_client = os.path.join(build, "tests", "loaders", "qt_image_client")

    scratch = tempfile.mkdtemp(prefix="velquor-bench-loaders-")
    prefix = os.path.join(scratch, "prefix")
    env = dict(os.environ, DESTDIR="")
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL, env=env)
    pixbuf_prefix, moduledir = pkg_variable("prefix"), pkg_variable("gdk_pixbuf_moduledir")
    subprocess.run([os.path.join(SOURCE, "tests", "loaders", "prepare_prefix.sh"), prefix,
                    pkg_variable("gdk_pixbuf_query_loaders"), moduledir, os.path.relpath(moduledir, pixbuf_prefix)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    thumbnailer = os.path.join(prefix, "bin", "velquor-thumbnailer")
    qt_plugins = next((os.path.join(root, d) for root, dirs, _ in os.walk(os.path.join(prefix, "lib"))
                       for d in dirs if d == "plugins"), None)
    env = dict(os.environ, XDG_DATA_DIRS=os.path.join(prefix, "share"),
               GDK_PIXBUF_MODULE_FILE=os.path.join(prefix, "loaders.cache"), QT_QPA_PLATFORM="offscreen")
    if qt_plugins:
        env["QT_PLUGIN_PATH"] = qt_plugins

    drawings = sorted(os.path.join(corpus, name) for name in os.listdir(corpus))
    pngs = []
    for drawing in drawings:
        png = os.path.join(scratch, os.path.basename(drawing) + ".png")
        subprocess.run([thumbnailer, "-s", "65536", drawing, png], check=True)
        pngs.append(png)

    # The thumbnailer alone, in alternating rounds over the drawings.
    alone = {d: [] for d in drawings}
    for _ in range(args.rounds):
        for drawing in drawings:
            start = time.perf_counter()
            subprocess.run([thumbnailer, "--pixels", drawing], check=True, stdout=subprocess.DEVNULL)
            alone[drawing].append((time.perf_counter() - start) * 1e3)
    alone_ms = [statistics.median(alone[d]) for d in drawings]

    hosts = [("gdk-pixbuf", ["/usr/bin/python3", os.path.join(SOURCE, "tests", "loaders", "pixbuf_client.py")])]
    if os.path.exists(qt_client) and qt_plugins:
        hosts.append(("Qt", [qt_client]))
    print("| drawing | thumbnailer --pixels | " + " | ".join(
        f"{h} loader | {h} bare PNG | {h} loader - thumbnailer" for h, _ in hosts) + " |")
    print("|---|---|" + "---|---|---|" * len(hosts))
    results = []
    for name, client in hosts:
        out = subprocess.run(client + ["time", str(args.rounds)] + [f for pair in zip(drawings, pngs) for f in pair],
                             check=True, capture_output=True, text=True, env=env).stdout.split()
        micros = [int(float(x)) for x in out]
        results.append((micros[0::2], micros[1::2]))
    overheads = {name: [] for name, _ in hosts}
    for i, drawing in enumerate(drawings):
        cells = [os.path.basename(drawing), f"{alone_ms[i]:.1f}"]
        for (name, _), (loader, png) in zip(hosts, results):
            overhead = loader[i] / 1e3 - alone_ms[i]
            overheads[name].append(overhead)
            cells += [f"{loader[i] / 1e3:.1f}", f"{png[i] / 1e3:.1f}", f"{overhead:+.1f}"]
        print("| " + " | ".join(cells) + " |")
    for name, values in overheads.items():
        print(f"{name}: loader - thumbnailer, median {statistics.median(values):+.2f} ms, "
              f"largest {max(values):+.2f} ms (goal: at most +2 ms)")

    # Peak memory of a host that loaded one drawing, against one that loaded
    # its bare PNG: the loader adds the picture it hands over, nothing more.
    largest = max(range(len(drawings)), key=lambda i: os.path.getsize(pngs[i]))
    for name, client in hosts:
        command = "load" if name == "gdk-pixbuf" else "read"
        peaks = []
        for source in (drawings[largest], pngs[largest]):
            lines = subprocess.run(client + [command, source, os.path.join(scratch, "out")], check=True,
                                   capture_output=True, text=True, env=env).stdout.split("\n")
            peaks.append(int(next(l for l in lines if l.startswith("maxrss")).split()[1]))
        print(f"{name}: peak resident memory after {os.path.basename(drawings[largest])}: "
              f"{peaks[0] / 1024:.1f} MiB; after its bare PNG: {peaks[1] / 1024:.1f} MiB")
    subprocess.run(["rm", "-rf", scratch], check=True)


main()
