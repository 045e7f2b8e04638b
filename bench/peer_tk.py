#!/usr/bin/python3
"""The first-frame race's Python peer: what a user might write instead of
Velquor. Reads the drawing's preview entry with zipfile, decodes it with
Pillow and shows it unscaled in a Tk window until the window is closed.

    peer_tk.py DRAWING
"""
import io
import sys
import tkinter
import zipfile

from PIL import Image, ImageTk


def main():
    path = sys.argv[1]
    with zipfile.ZipFile(path) as drawing:
        data = drawing.read("previews/thumbnail.png")
    picture = Image.open(io.BytesIO(data))
    picture.load()

    root = tkinter.Tk()
    root.title(path)
    photo = ImageTk.PhotoImage(picture)
    # No border, padding or focus ring: the window is the picture.
    label = tkinter.Label(root, image=photo, borderwidth=0, highlightthickness=0, padx=0, pady=0)
    label.pack()
    root.mainloop()


if __name__ == "__main__":
    main()
