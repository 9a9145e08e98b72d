#!/usr/bin/python3
"""Splits what an application read through a camera outage into the camera's
frames and the service's placeholder, around the moment the camera came back.

usage: outage_frames.py DIR PLACEHOLDER_TOOL BACK_EPOCH

DIR holds what kinolink-e2e-reader wrote (frames.txt, frames.raw);
PLACEHOLDER_TOOL WxH connecting|not-responding writes the placeholder
pictures. Prints one line: the camera's frames before the camera came back,
after it, the seconds from its return to the first camera frame (-1: none),
and the placeholder frames read in all.
"""
import os
import subprocess
import sys


def main():
    d, tool, back = sys.argv[1], sys.argv[2], float(sys.argv[3])
    meta, times = {}, []
    for line in open(os.path.join(d, "frames.txt")):
        key, _, value = line.rstrip("\n").partition("=")
        if key == "frame":
            times.append(float(value.split()[0]))
        else:
            meta[key] = value
    w, h, size = int(meta["width"]), int(meta["height"]), int(meta["sizeimage"])
    held = [subprocess.run([tool, f"{w}x{h}", which], check=True, stdout=subprocess.PIPE).stdout[:w * h]
            for which in ("connecting", "not-responding")]
    wall = float(meta["first_open_wall"])
    before = after = placeholder = 0
    first = -1.0
    with open(os.path.join(d, "frames.raw"), "rb") as raw:
        for t in times:
            frame = raw.read(size)
            if frame[:w * h] in held:  # the placeholder is written whole, byte for byte
                placeholder += 1
            elif wall + t < back:
                before += 1
            else:
                after += 1
                if first < 0:
                    first = wall + t - back
    print(f"{before} {after} {first:.1f} {placeholder}")


if __name__ == "__main__":
    main()
