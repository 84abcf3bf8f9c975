#!/usr/bin/python3
"""Draws the launcher's pictures (PNG, standard library only)."""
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


def cross(x, y):
    on = abs(x - y) <= 1 or abs(x + y - 15) <= 1
    return (230, 80, 80, 255) if on else (0, 0, 0, 0)


folder = sys.argv[1] if len(sys.argv) > 1 else '.'
png(folder + '/banbgx.png', 438, 372, banner)
png(folder + '/delete.png', 16, 16, cross)
