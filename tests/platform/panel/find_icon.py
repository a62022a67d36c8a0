"""Finds the agent's icon in a screenshot by its colours.

Reads a binary PPM (P6) on stdin; prints "X Y COUNT": the centre of the pixels in the icon's fill
colour (red 10, green B9, blue 81, within a small tolerance for scaling) and how many there are.
Prints "none 0" when no such pixel is found.
"""
import sys


def read_ppm(data):
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise SystemExit("not an 8-bit P6 image")
    return int(fields[1]), int(fields[2]), data[pos:]


def main():
    width, height, px = read_ppm(sys.stdin.buffer.read())
    xs = ys = count = 0
    for y in range(height):
        row = y * width * 3
        for x in range(width):
            i = row + x * 3
            r, g, b = px[i], px[i + 1], px[i + 2]
            if abs(r - 0x10) <= 12 and abs(g - 0xB9) <= 12 and abs(b - 0x81) <= 12:
                xs += x
                ys += y
                count += 1
    if count == 0:
        print("none 0")
    else:
        print("%d %d %d" % (xs // count, ys // count, count))


main()
