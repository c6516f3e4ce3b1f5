#!/usr/bin/env python3
"""Reads an image from standard input with Pillow and writes Pillow's reading
to standard output as a PAM (P7) stream: the samples as Pillow holds them.

Modes: "1" becomes BLACKANDWHITE (1 is white), "L" GRAYSCALE at 255, "I" or
"I;16*" GRAYSCALE at 65535, "RGB" RGB at 255, and "P" (a palette image) the
grey of each pixel's palette colour at 255. Any other mode is an error.
"""
import io
import sys

from PIL import Image


def main():
    im = Image.open(io.BytesIO(sys.stdin.buffer.read()))
    im.load()
    w, h = im.size
    mode = im.mode
    if mode == "1":
        depth, maxval, tupltype = 1, 1, "BLACKANDWHITE"
        data = bytes(1 if v else 0 for v in im.getdata())
    elif mode == "P":
        depth, maxval, tupltype = 1, 255, "GRAYSCALE"
        data = im.convert("L").tobytes()
    elif mode == "L":
        depth, maxval, tupltype = 1, 255, "GRAYSCALE"
        data = im.tobytes()
    elif mode == "RGB":
        depth, maxval, tupltype = 3, 255, "RGB"
        data = im.tobytes()
    elif mode.startswith("I"):
        depth, maxval, tupltype = 1, 65535, "GRAYSCALE"
        data = b"".join(int(v).to_bytes(2, "big") for v in im.getdata())
    else:
        sys.exit("pil_to_pam: mode %s is not handled" % mode)
    head = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (
        w, h, depth, maxval, tupltype)
    sys.stdout.buffer.write(head.encode("ascii") + data)


if __name__ == "__main__":
    main()
