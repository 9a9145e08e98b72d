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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_frames import placeholders, read_run  # noqa: E402


def main():
    d, tool, back = sys.argv[1], sys.argv[2], float(sys.argv[3])
    meta, times, frames = read_run(d)
    w, h = int(meta["width"]), int(meta["height"])
    held = [b"".join(rows) for rows in placeholders(tool, w, h).values()]
    wall = float(meta["first_open_wall"])
    before = after = placeholder = 0
    first = -1.0
    for t, frame in zip(times, frames):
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
