#!/usr/bin/python3
"""Checks the frames an application read from /dev/video10 against the
camera simulator's known picture, and saves one of them as PNG.

usage: check_frames.py CAMSIM WxH FPS [--png FILE] [--min-good N] [--camsim-log FILE]
                      [--placeholder TOOL [--placeholder-png FILE] [--placeholder-first]]
                      [--no-torn | --torn-if-refilled] NAME=DIR ...

DIR holds what kinolink-e2e-reader wrote (frames.txt, frames.raw). For each
frame the frame number is read from the band at the bottom of the picture
(layout in tools/camsim/picture.h), and the rest of the picture is compared
with that frame as the simulator draws it (CAMSIM --render). A frame is
  good  its band decodes and the picture matches its frame (luma PSNR >= 30 dB);
  stale a good frame shown more than 5 s later after it was made than the
        freshest frame of the run (the device held it while the launcher
        caught up); it is whole, and counts as good below;
  torn  every row but three (where a tear cuts it) matches one of the frames
        around the good frames next to it, as when v4l2loopback hands out a
        buffer the writer is still filling;
  placeholder  with --placeholder (TOOL WxH connecting|not-responding writes
        the service's placeholder pictures): exactly one of them, what the
        device shows while the camera's picture is not there; neither good
        nor bad; with --placeholder-first, the first frame of every run must
        be one. --placeholder-png saves the first one read.
  bad   anything else (black, garbage, another picture).
A run passes with at least N good frames (default 5), no bad frame, the good
frames' numbers in order and moving (at least 3 distinct, or N if fewer),
however many torn frames come between (with --no-torn: none may come; a
writer that puts each frame in with one write() leaves none; with
--torn-if-refilled only those that the reader copied while the writer may
have been refilling that buffer may come, which is the module's doing: it
lends the writer's buffers to the readers unlocked; any other torn frame was
written torn). Prints per run the counts, the frame numbers, the
pace of the numbers against the frame rate, and "first good frame: T s" (T
after the first open), the figure P7 for that run; --png saves the last good
frame of the first run that has one. With --camsim-log (the simulator's output, which says
when each stream's frame 0 was made), prints per run the age of the whole
frames when the application read them, median and 95th percentile: P8.
Exit status 0 when every run passes.
"""
import math
import os
import struct
import subprocess
import sys
import zlib

MIN_PSNR = 30.0
STALE = 5.0  # seconds
STRIPE = 16
MAX_CUT_ROWS = 3     # rows a tear may cut in one frame
MAX_TEAR_SPAN = 30   # frames a torn frame may mix
CELLS = 32
BITS = 24


def band_height(h):
    return max(16, (h // 12) & ~1)


def read_run(d):
    meta, times, refilled = {}, [], []
    if not os.path.exists(os.path.join(d, "frames.txt")):
        return {"last_failure": "the application did not run"}, [], []
    for line in open(os.path.join(d, "frames.txt")):
        key, _, value = line.rstrip("\n").partition("=")
        if key == "frame":
            fields = value.split()
            times.append(float(fields[0]))
            # Whether the copy may have met the writer refilling that buffer.
            refilled.append(len(fields) > 3 and fields[3] == "1")
        else:
            meta[key] = value
    meta["refilled"] = refilled
    raw = open(os.path.join(d, "frames.raw"), "rb").read()
    size = int(meta.get("sizeimage") or 0)
    frames = [raw[i * size:(i + 1) * size] for i in range(len(times))] if size else []
    return meta, times, frames


def luma(frame, meta):
    """Rows of luma bytes of one frame, or None for a format without one."""
    fmt, w, h, bpl = meta["format"], int(meta["width"]), int(meta["height"]), int(meta["bytesperline"])
    if fmt in ("YUYV", "YVYU"):
        return [frame[y * bpl:y * bpl + 2 * w:2] for y in range(h)]
    if fmt in ("UYVY", "VYUY"):
        return [frame[y * bpl + 1:y * bpl + 2 * w:2] for y in range(h)]
    if fmt in ("YU12", "YV12", "NV12", "NV21", "GREY"):
        return [frame[y * bpl:y * bpl + w] for y in range(h)]
    return None


def decode_band(rows, w, h):
    """The frame number in the band, or None when it does not decode."""
    top = h - band_height(h)
    bh = band_height(h)
    cw = w // CELLS
    bits = []
    for c in range(CELLS):
        total = n = 0
        for y in range(top + bh // 4, h - bh // 4):
            seg = rows[y][c * cw + cw // 4:(c + 1) * cw - cw // 4]
            total += sum(seg)
            n += len(seg)
        bits.append(1 if total / n > 126 else 0)
    if bits[0] != 1 or bits[1] != 0 or bits[30] != 0 or bits[31] != 1:
        return None
    number = int("".join(map(str, bits[2:2 + BITS])), 2)
    check = int("".join(map(str, bits[2 + BITS:2 + BITS + 4])), 2)
    if sum((number >> (4 * d)) & 0xF for d in range(BITS // 4)) & 0xF != check:
        return None
    return number


def psnr(a_rows, b_rows):
    se = n = 0
    for a, b in zip(a_rows, b_rows):
        for x, y in zip(a, b):
            d = x - y
            se += d * d
        n += len(a)
    return 99.0 if se == 0 else 10 * math.log10(255 * 255 * n / se)


class Reference:
    """Luma of the simulator's frames first..last, as it draws them."""

    def __init__(self, camsim, w, h, fps, first, last):
        self.w, self.h, self.first = w, h, first
        out = subprocess.run([camsim, "--size", f"{w}x{h}", "--fps", fps, "--render", f"{first}-{last}"],
                             check=True, stdout=subprocess.PIPE).stdout
        fs = w * h * 3 // 2
        self.frames = [out[i:i + w * h] for i in range(0, len(out) - fs + 1, fs)]

    def rows(self, n):
        k = n - self.first
        if k < 0 or k >= len(self.frames):
            return None
        f = self.frames[k]
        return [f[y * self.w:(y + 1) * self.w] for y in range(self.h)]


def good_or_not(rows, number, ref, h):
    """Whether the picture is the frame its band names, and the PSNR to it."""
    top = h - band_height(h)
    own = ref.rows(number) if number is not None else None
    p = psnr(rows[:top], own[:top]) if own else 0.0
    return bool(own) and p >= MIN_PSNR, p


def is_torn(rows, near, ref, h):
    """Whether every row, but the few a tear cuts, comes from frames around `near`."""
    top = h - band_height(h)
    ks = set(k for n in near for k in range(n - 2, n + 3))
    if max(near) - min(near) <= MAX_TEAR_SPAN:
        ks.update(range(min(near) - 2, max(near) + 3))
    cands = [r for r in (ref.rows(k) for k in sorted(ks)) if r]
    if not cands:
        return False
    unmatched = 0
    for y0 in range(0, top, STRIPE):
        y1 = min(y0 + STRIPE, top)
        if any(psnr(rows[y0:y1], c[y0:y1]) >= MIN_PSNR for c in cands):
            continue
        unmatched += sum(1 for y in range(y0, y1) if not any(psnr([rows[y]], [c[y]]) >= MIN_PSNR for c in cands))
        if unmatched > MAX_CUT_ROWS:
            return False
    return True


def fraction(text):
    num, _, den = text.partition("/")
    return float(num) / float(den or 1) if float(den or 1) else 0.0


def stream_starts(camsim_log):
    """Wall-clock times at which the simulator made frame 0 of each stream."""
    starts = []
    for line in open(camsim_log, errors="replace"):
        _, found, rest = line.partition("stream frame 0 made at ")
        if found:
            starts.append(float(rest.split()[0]))
    return sorted(starts)


def percentile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(math.ceil(q * len(s))) - 1)]


def frame_ages(meta, whole, fps, starts):
    """Read time minus making time of each whole frame, in seconds."""
    opened = float(meta.get("first_open_wall") or 0)
    ages = []
    for t, n in whole:
        read = opened + t
        made = [s for s in starts if s <= read]
        if made:
            ages.append(read - made[-1] - n / fraction(fps))
    return ages


def placeholders(tool, w, h):
    """The luma rows of each placeholder picture, by its name."""
    out = {}
    for which in ("connecting", "not-responding"):
        raw = subprocess.run([tool, f"{w}x{h}", which], check=True, stdout=subprocess.PIPE).stdout
        out[which] = [raw[y * w:(y + 1) * w] for y in range(h)]
    return out


def check_run(name, d, camsim, w, h, fps, min_good, starts, held=None, no_torn=False, placeholder_first=False,
              torn_if_refilled=False):
    meta, times, frames = read_run(d)
    errs = []
    # Shown, not judged: v4l2loopback 0.12.7 keeps announcing 30/1 whatever
    # rate the writer sets.
    announced = meta.get("frame_rate")
    if not frames:
        errs.append(f"no frame read ({meta.get('last_failure', '')})")
    if frames and (int(meta["width"]), int(meta["height"])) != (w, h):
        errs.append(f"frame size {meta['width']}x{meta['height']}, the camera sends {w}x{h}")
        frames = []
    lumas = [luma(f, meta) for f in frames]
    if frames and lumas[0] is None:
        errs.append(f"format {meta['format']} not supported by this check")
        frames = []
    # The placeholder is written whole: its rows match one picture exactly.
    shown_placeholder = [next((k for k, rows in (held or {}).items() if r == rows), None) for r in lumas]
    numbers = [None if shown_placeholder[i] else decode_band(r, w, h) for i, r in enumerate(lumas[:len(frames)])]
    known = [n for n in numbers if n is not None]
    results = []
    if known:
        ref = Reference(camsim, w, h, fps, max(0, min(known) - 4), max(known) + 4)
        checked = [good_or_not(r, n, ref, h) for r, n in zip(lumas, numbers)]
        for i, (rows, n) in enumerate(zip(lumas, numbers)):
            is_good, p = checked[i]
            if shown_placeholder[i]:
                results.append(("placeholder", None, 0.0))
                continue
            if is_good:
                results.append(("good", n, p))
                continue
            # The frames a tear may mix: those around the good frames next to
            # it, as the writer may have gone on by a few while the reader copied.
            near = [numbers[j] for j in range(i - 1, -1, -1) if checked[j][0]][:1]
            near += [numbers[j] for j in range(i + 1, len(numbers)) if checked[j][0]][:1]
            near += [n] if n is not None else []
            ok = bool(near) and is_torn(rows, near, ref, h)
            results.append(("torn" if ok else "bad", n, p))
    elif frames:
        results = [("placeholder" if shown_placeholder[i] else "bad", None, 0.0) for i in range(len(frames))]
    # A frame shown much later after it was made than the freshest one is stale:
    # the device still held it while the launcher caught up.
    lags = [t - n / fraction(fps) for t, (kind, n, _) in zip(times, results) if kind == "good"]
    if lags:
        freshest = min(lags)
        results = [("stale" if kind == "good" and t - n / fraction(fps) - freshest > STALE else kind, n, p)
                   for t, (kind, n, p) in zip(times, results)]
    whole = [(t, n) for t, (kind, n, _) in zip(times, results) if kind in ("good", "stale")]
    torn = sum(1 for kind, _, _ in results if kind == "torn")
    refilled = meta.get("refilled") or []
    torn_refilled = sum(1 for i, (kind, _, _) in enumerate(results) if kind == "torn" and i < len(refilled) and refilled[i])
    bad = sum(1 for kind, _, _ in results if kind == "bad")
    stale = sum(1 for kind, _, _ in results if kind == "stale")
    held_count = sum(1 for kind, _, _ in results if kind == "placeholder")
    if bad:
        errs.append(f"{bad} frame(s) that are not the camera's picture")
    if no_torn and torn:
        errs.append(f"{torn} torn frame(s)")
    if torn_if_refilled and torn > torn_refilled:
        errs.append(f"{torn - torn_refilled} torn frame(s) copied while the writer could not have been refilling "
                    "their buffer: written torn")
    if placeholder_first and frames and results and results[0][0] != "placeholder":
        # The device holds the placeholder from the service's start: an
        # application that opens before the camera's picture comes sees it first.
        errs.append("the first frame is not the placeholder")
    if frames and len(whole) < min_good:
        errs.append(f"only {len(whole)} good frame(s) of {len(frames)}, want at least {min_good}")
    gn = [n for _, n in whole]
    if any(a > b for a, b in zip(gn, gn[1:])):
        errs.append("good frames out of order")
    distinct = len(set(gn))
    if whole and distinct < min(3, min_good):
        errs.append(f"picture does not move: {distinct} distinct good frame(s) of {len(whole)}")
    # How fast the numbers advance against the camera's rate: a figure of the
    # machine's speed, shown but not judged.
    pace = None
    if len(whole) >= 2 and whole[-1][0] > whole[0][0]:
        pace = (whole[-1][1] - whole[0][1]) / float(fps) / (whole[-1][0] - whole[0][0])

    mark = {"good": "", "torn": "T", "stale": "S"}
    shown = " ".join(("R" if kind == "torn" and i < len(refilled) and refilled[i] else mark[kind]) + str(n)
                     if kind in mark else "P" if kind == "placeholder" else "X"
                     for i, (kind, n, _) in enumerate(results))
    first_good = whole[0][0] if whole else None
    print(f"  {name}: {len(frames)} frames ({meta.get('format', '?')} {w}x{h}), good {len(whole)}, torn {torn} "
          f"({torn_refilled} of them copied while the writer may have been refilling their buffer, of "
          f"{meta.get('buffers', '?')}), "
          f"bad {bad} (stale {stale} of the good); dropped as overwritten by the reader "
          f"{meta.get('overwritten', '?')}; placeholder {held_count}"
          f"{' (the first frame)' if results and results[0][0] == 'placeholder' else ''}; "
          f"frame numbers (T torn, R torn while refilled, S stale, P placeholder, X bad): {shown}")
    ps = [p for kind, _, p in results if kind in ("good", "stale")]
    if ps:
        print(f"  {name}: luma PSNR to the known picture {min(ps):.1f}..{max(ps):.1f} dB"
              + (f", pace {pace:.2f} x {fps} fps" if pace else ""))
    print(f"  {name}: {meta.get('attempts', '?')} open(s); device frame rate {announced or '?'}; first good frame: "
          + (f"{first_good:.2f} s after the first open" if first_good is not None else "none"))
    if starts is not None:
        ages = frame_ages(meta, whole, fps, starts)
        if ages:
            print(f"  {name}: frame age (read - made) over {len(ages)} frames: median {percentile(ages, 0.5):.3f} s, "
                  f"p95 {percentile(ages, 0.95):.3f} s")
        else:
            print(f"  {name}: frame age: no whole frame of a stream whose start the simulator logged")
    for e in errs:
        print(f"  {name}: FAIL: {e}")
    last_good = next((i for i in range(len(results) - 1, -1, -1) if results[i][0] in ("good", "stale")), None)
    first_held = next((i for i, r in enumerate(results) if r[0] == "placeholder"), None)
    return (not errs, first_good, (frames[last_good], meta) if last_good is not None else None,
            (frames[first_held], meta) if first_held is not None else None)


def write_png(path, frame, meta):
    fmt, w, h, bpl = meta["format"], int(meta["width"]), int(meta["height"]), int(meta["bytesperline"])

    def yuv(x, y):
        if fmt in ("YUYV", "UYVY"):
            base = y * bpl + (x // 2) * 4
            q = frame[base:base + 4]
            if fmt == "YUYV":
                return q[(x % 2) * 2], q[1], q[3]
            return q[1 + (x % 2) * 2], q[0], q[2]
        cw, ch = w // 2, h // 2
        if fmt in ("YU12", "YV12"):
            u_off, v_off = bpl * h, bpl * h + (bpl // 2) * ch
            if fmt == "YV12":
                u_off, v_off = v_off, u_off
            c = (y // 2) * (bpl // 2) + x // 2
            return frame[y * bpl + x], frame[u_off + c], frame[v_off + c]
        if fmt in ("NV12", "NV21"):
            c = bpl * h + (y // 2) * bpl + (x // 2) * 2
            u, v = frame[c], frame[c + 1]
            return (frame[y * bpl + x], u, v) if fmt == "NV12" else (frame[y * bpl + x], v, u)
        raise ValueError(f"format {fmt} not supported")

    def clamp(v):
        return 0 if v < 0 else 255 if v > 255 else int(v)

    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            yy, u, v = yuv(x, y)
            c, d, e = 1.164 * (yy - 16), u - 128, v - 128
            raw += bytes((clamp(c + 1.596 * e), clamp(c - 0.392 * d - 0.813 * e), clamp(c + 2.017 * d)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))


def main():
    args = sys.argv[1:]
    png, min_good, starts, tool, held_png, no_torn, held_first = None, 5, None, None, None, False, False
    torn_if_refilled = False
    if len(args) < 4:
        sys.exit(__doc__)
    camsim, size, fps = args[0], args[1], args[2]
    w, h = (int(v) for v in size.split("x"))
    runs = []
    rest = args[3:]
    while rest:
        a = rest.pop(0)
        if a == "--png":
            png = rest.pop(0)
        elif a == "--min-good":
            min_good = int(rest.pop(0))
        elif a == "--camsim-log":
            starts = stream_starts(rest.pop(0))
        elif a == "--placeholder":
            tool = rest.pop(0)
        elif a == "--placeholder-png":
            held_png = rest.pop(0)
        elif a == "--no-torn":
            no_torn = True
        elif a == "--torn-if-refilled":
            torn_if_refilled = True
        elif a == "--placeholder-first":
            held_first = True
        else:
            name, _, d = a.partition("=")
            runs.append((name, d))
    ok_all, saved, held_saved = True, False, False
    held = placeholders(tool, w, h) if tool else None
    for name, d in runs:
        ok, first_good, last, first_held = check_run(name, d, camsim, w, h, fps, min_good, starts, held, no_torn, held_first,
                                                     torn_if_refilled)
        ok_all &= ok
        if png and last and not saved:
            write_png(png, *last)
            saved = True
        if held_png and first_held and not held_saved:
            write_png(held_png, *first_held)
            held_saved = True
    if png and not saved:
        print("  no good frame to save")
        ok_all = False
    sys.exit(0 if ok_all else 1)


if __name__ == "__main__":
    main()
