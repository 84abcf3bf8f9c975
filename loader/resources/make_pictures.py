#!/usr/bin/python3
"""Draws the pictures of the launcher and of the update box (PNG, standard
library only): make_pictures.py LAUNCHER_IMAGES_DIR UPDATE_IMAGES_DIR."""
import struct
import sys
import zlib


def png(path, width, height, pixel):
    rows = b''.join(
        b'\0' + b''.join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

    with open(path, 'wb') as out:
        out.write(b'\x89PNG\r\n\x1a\n')
        out.write(chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0)))
        out.write(chunk(b'IDAT', zlib.compress(rows, 9)))
        out.write(chunk(b'IEND', b''))


def banner(x, y):
    # A blue gradient with a lighter band where the notes sit.
    t = y / 372
    r, g, b = int(20 + 30 * t), int(70 + 60 * t), int(140 + 80 * t)
    if 100 <= y <= 250 and 90 <= x <= 260:
        r, g, b = r + 25, g + 25, min(255, b + 25)
    if 0 <= y - 40 <= 4 and 20 <= x <= 418:
        r, g, b = 230, 240, 250
    return (r, g, b, 255)


def box(x, y):
    # A white card with rounded corners and a blue band on top, on a
    # transparent margin of 8 pixels.
    m, r = 8, 10
    w, h = 560, 405
    cx = min(max(x, m + r), w - m - r - 1)
    cy = min(max(y, m + r), h - m - r - 1)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r or not (m <= x < w - m and m <= y < h - m):
        return (0, 0, 0, 0)
    if y < 70:
        return (0, 143, 220, 255)
    return (255, 255, 255, 255)


def white_cross(x, y):
    on = abs(x - y) <= 1 or abs(x + y - 15) <= 1
    return (255, 255, 255, 255) if on else (0, 0, 0, 0)


def cross(x, y):
    on = abs(x - y) <= 1 or abs(x + y - 15) <= 1
    return (230, 80, 80, 255) if on else (0, 0, 0, 0)


launcher, update = sys.argv[1], sys.argv[2]
png(launcher + '/banbgx.png', 438, 372, banner)
png(launcher + '/delete.png', 16, 16, cross)
png(update + '/updateBox2.png', 560, 405, box)
png(update + '/delete.png', 16, 16, white_cross)
