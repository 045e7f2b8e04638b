#!/usr/bin/env python3
"""What a drawing's thumbnail costs in Dolphin, through the KDE plugin.

    kde_thumbnails.py BUILD_DIR [--before BUILD_DIR] [--rounds N] [--copies N] [--no-bomb]

Installs the build under a private prefix and runs the tests' KIO::PreviewJob
client (tests/kde/preview_client) under dbus-run-session on Qt's offscreen
platform, as the KDE tests do, over two folders in alternating rounds:

  drawings  the real drawings of ../shared/corpus/cdr that carry a preview,
            each copied --copies times (examples/sample.cdr when the corpus
            is absent): the plugin hands each to the one velquor-thumbnailer
            --serve it keeps for the worker
  pngs      the same previews as bare PNG files: KDE's own image plugin
            decodes them inside the worker, the floor of that path

With --before, a second build (another commit's, built apart) is installed
under a prefix of its own and its plugin and thumbnailer take the drawings
too, as "before", in the same rounds: a change measured against what it
replaces in one sitting.

For each it prints the milliseconds per thumbnail (the whole job's time over
the number of files) and the peak resident memory (VmHWM) of KIO's thumbnail
worker. Then, unless --no-bomb, one job with a drawing whose preview is
16384 x 16384 first: the worker's peak against the thumbnailer's (the
serving process's; a one-shot thumbnailer's with an older plugin).
"""
import argparse
import glob
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

PREVIEW = "previews/thumbnail.png"


def worker_peaks(runtime_dir, peaks):
    """VmHWM of the thumbnail worker of this session and of the thumbnailers it runs."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/status") as f:
                hwm = int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            continue
        name = os.path.basename(argv[0]).decode(errors="replace")
        # The worker: kioslave5 (kioworker in KDE Frameworks 6) with the
        # thumbnail protocol, on this session's socket.
        if name in ("kioslave5", "kioworker") and b"thumbnail" in argv and runtime_dir.encode() in b" ".join(argv):
            peaks["worker"] = max(peaks.get("worker", 0), hwm)
        elif name == "velquor-thumbnailer":
            peaks["thumbnailer"] = max(peaks.get("thumbnailer", 0), hwm)


def preview_job(client, plugins, files, size=256):
    """Runs one PreviewJob; (seconds, thumbnails, failures, peaks in KiB)."""
    session = tempfile.mkdtemp(prefix="velquor-kde-bench-")
    try:
        runtime = os.path.join(session, "run")
        out = os.path.join(session, "out")
        os.mkdir(runtime, 0o700)
        os.mkdir(out)
        env = {"PATH": "/usr/bin:/bin", "HOME": session, "XDG_RUNTIME_DIR": runtime, "LANG": "C.UTF-8",
               "QT_QPA_PLATFORM": "offscreen", "QT_PLUGIN_PATH": plugins}
        peaks = {}
        start = time.monotonic()
        job = subprocess.Popen(["dbus-run-session", "--", client, str(size), out] + files, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        while job.poll() is None:
            worker_peaks(runtime, peaks)
            time.sleep(0.01)
        seconds = time.monotonic() - start
        lines = job.stdout.read().splitlines()
        return (seconds, sum(l.startswith("preview") for l in lines), sum(l.startswith("failed") for l in lines),
                peaks)
    finally:
        shutil.rmtree(session, ignore_errors=True)


def install(build, prefix):
    """Installs `build` under `prefix`; Qt's plugin folder there."""
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    # .../plugins/kf5/thumbcreator/velquorthumbnail.so: Qt's plugin folder is three up.
    plugin = glob.glob(os.path.join(prefix, "lib/**/thumbcreator/velquorthumbnail.so"), recursive=True)[0]
    return os.path.dirname(os.path.dirname(os.path.dirname(plugin)))


def bomb_drawing(path):
    """A drawing whose preview is a valid 16384 x 16384 PNG (1-bit grey, a few KiB deflated)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    side = 16384
    row = b"\0" + b"\x5a" * (side // 8)
    packer = zlib.compressobj(9)
    pixels = b"".join(packer.compress(row) for _ in range(side)) + packer.flush()
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)) +
           chunk(b"IDAT", pixels) + chunk(b"IEND", b""))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(PREVIEW, png)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--before", help="another build whose plugin takes the drawings in the same rounds")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--copies", type=int, default=10)
    parser.add_argument("--no-bomb", action="store_true")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    client = os.path.join(build, "tests/kde/preview_client")
    if not os.access(client, os.X_OK):
        sys.exit(f"{client} is missing: the KDE plugin is not built here")
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    originals = [p for p in sorted(glob.glob(os.path.join(source, "../shared/corpus/cdr/*.cdr")))
                 if zipfile.is_zipfile(p) and PREVIEW in zipfile.ZipFile(p).namelist()]
    if not originals:
        originals = [os.path.join(source, "examples/sample.cdr")]

    scratch = tempfile.mkdtemp(prefix="velquor-kde-bench-")
    try:
        plugins = install(build, os.path.join(scratch, "prefix"))
        before = install(os.path.abspath(args.before), os.path.join(scratch, "before")) if args.before else None
        drawings, pngs = [], []
        for n in range(args.copies):
            for original in originals:
                name = f"{n}-{os.path.basename(original)}"
                drawings.append(os.path.join(scratch, name))
                shutil.copyfile(original, drawings[-1])
                pngs.append(os.path.join(scratch, name[:-4] + ".png"))
                with open(pngs[-1], "wb") as f:
                    f.write(zipfile.ZipFile(original).read(PREVIEW))

        folders = [("drawings", plugins, drawings)]
        if before:
            folders.append(("before", before, drawings))
        folders.append(("pngs", plugins, pngs))
        results = {kind: [] for kind, _, _ in folders}
        for _ in range(args.rounds):
            for kind, qt_plugins, files in folders:
                seconds, made, failed, peaks = preview_job(client, qt_plugins, files)
                if made != len(files):
                    sys.exit(f"{kind}: {made} thumbnails of {len(files)} ({failed} failed)")
                results[kind].append((seconds * 1000 / len(files), peaks.get("worker", 0)))
        print(f"256-pixel thumbnails through KIO::PreviewJob, {len(drawings)} files a job, {args.rounds} rounds")
        print(f"{'folder':<10} {'ms each (median, min-max)':<28} worker VmHWM KiB (max)")
        for kind, runs in results.items():
            ms = [r[0] for r in runs]
            print(f"{kind:<10} {statistics.median(ms):6.1f} ({min(ms):.1f}-{max(ms):.1f}){'':<13} "
                  f"{max(r[1] for r in runs)}")
        # Ratios within each round, where the machine's drift hits every folder alike.
        pairs = [(kind, "pngs") for kind in results if kind != "pngs"]
        if before:
            pairs.append(("drawings", "before"))
        for kind, base in pairs:
            ratios = [a[0] / b[0] for a, b in zip(results[kind], results[base])]
            print(f"{kind} / {base}, round by round: median {statistics.median(ratios):.2f} "
                  f"({min(ratios):.2f}-{max(ratios):.2f})")

        if not args.no_bomb:
            bomb = os.path.join(scratch, "bomb.cdr")
            bomb_drawing(bomb)
            seconds, made, failed, peaks = preview_job(client, plugins, [bomb] + drawings[:len(originals)])
            print(f"16384 x 16384 preview first, then {len(originals)} drawings: {seconds:.1f} s, "
                  f"{made} thumbnails, {failed} failed; worker VmHWM {peaks.get('worker', 0)} KiB, "
                  f"thumbnailer VmHWM {peaks.get('thumbnailer', 0)} KiB")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
