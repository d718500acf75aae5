#!/usr/bin/env python3
"""Writes resources/KLRcolorTable.txt, the program's custom colour tables.

Developer tool (plain Python 3, no packages): the build uses the committed
file. Run it from anywhere:

    tools/gen_color_tables.py            # writes the table file
    tools/gen_color_tables.py --check    # fails when the file is out of date

Every table but "Gray" is a path through CIE L*C*h (D65): lightness changes
linearly with the index, so equal steps of a value read as equal steps of
brightness, while the hue turns along the path. A colour outside the sRGB
gamut keeps its lightness and hue and loses chroma until it fits. Tables that
start dark start at a lightness above 0, so that no value is painted pure
black, the colour of masked-out pixels.

File format: a line holding "//" names the table that follows; each table is
256 lines "(R, G, B)", row i being the colour of index i.
"""
import argparse
import math
import pathlib
import sys

OUT = pathlib.Path(__file__).resolve().parent.parent / "resources/KLRcolorTable.txt"

# D65 white point.
XN, YN, ZN = 0.95047, 1.0, 1.08883


def lab_to_linear_rgb(L, a, b):
    fy = (L + 16.0) / 116.0
    fx = fy + a / 500.0
    fz = fy - b / 200.0

    def finv(t):
        return t ** 3 if t > 6.0 / 29.0 else 3 * (6.0 / 29.0) ** 2 * (t - 4.0 / 29.0)

    x, y, z = XN * finv(fx), YN * finv(fy), ZN * finv(fz)
    r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z
    g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z
    bb = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z
    return r, g, bb


def encode(c):
    c = min(max(c, 0.0), 1.0)
    v = 12.92 * c if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055
    return int(round(v * 255))


def in_gamut(rgb, eps=1e-9):
    return all(-eps <= c <= 1 + eps for c in rgb)


def lch_color(L, C, h_deg):
    """sRGB bytes of (L, C, h), chroma reduced until the colour fits."""
    h = math.radians(h_deg)
    lo, hi = 0.0, C
    if in_gamut(lab_to_linear_rgb(L, C * math.cos(h), C * math.sin(h))):
        lo = C
    else:
        for _ in range(50):
            mid = (lo + hi) / 2
            if in_gamut(lab_to_linear_rgb(L, mid * math.cos(h), mid * math.sin(h))):
                lo = mid
            else:
                hi = mid
    rgb = lab_to_linear_rgb(L, lo * math.cos(h), lo * math.sin(h))
    return tuple(encode(c) for c in rgb)


def lch_path(L0, L1, h0, h1, chroma):
    """256 colours from (L0, h0) to (L1, h1); chroma(t) for t in 0..1."""
    out = []
    for i in range(256):
        t = i / 255.0
        out.append(lch_color(L0 + (L1 - L0) * t, chroma(t), h0 + (h1 - h0) * t))
    return out


def arch(base, peak, power=1.0):
    """Chroma rising from `base` to `base + peak` mid-way and back."""
    return lambda t: base + peak * math.sin(math.pi * t) ** power


TABLES = [
    # Photosynthetic yields (Fv/Fm and the like): dark violet for low yields
    # through red and orange to a pale yellow-green for healthy tissue.
    ("Fv/fm Brenlow", lch_path(12, 96, 290, 470, arch(40, 40))),
    # A plain grey ramp.
    ("Gray", [(i, i, i) for i in range(256)]),
    # Electron transport and quenching: deep blue through teal and green to
    # yellow.
    ("ETR & NPQ", lch_path(15, 95, 265, 95, arch(30, 22))),
    # Chlorophyll fluorescence intensity: a glow from near black through
    # deep red and orange to almost white.
    ("CHL", lch_path(5, 97, 20, 80, arch(10, 80, 0.8))),
    # Chlorophyll index: pale straw for little chlorophyll to dark green.
    ("Chl-Index", lch_path(95, 22, 100, 145, arch(45, 20))),
    # The same, dark green for the low values.
    ("Chl-Index reversed", None),
    # Anthocyanin index, reversed: deep purple for the low values through
    # magenta to a pale pink.
    ("Ari-Index reversed", lch_path(18, 96, 305, 350, arch(35, 45))),
    # Green fluorescent protein: near black through green to pale green.
    ("GFP", lch_path(5, 95, 140, 130, arch(5, 75, 0.7))),
    # Red fluorescent protein: near black through red to pale pink.
    ("RFP", lch_path(5, 95, 30, 15, arch(5, 80, 0.7))),
]


def build():
    tables = dict()
    for name, colours in TABLES:
        if colours is None:
            colours = list(reversed(tables[name.replace(" reversed", "")]))
        assert len(colours) == 256
        tables[name] = colours
    lines = [
        "# Custom colour tables of Verdexa (written by tools/gen_color_tables.py).",
        "# A line holding two slashes names the table below it; each table is",
        "# 256 lines R, G, B in parentheses, row i the colour of index i.",
        "",
    ]
    for name, _ in TABLES:
        lines.append("// " + name)
        lines.extend("(%d, %d, %d)" % c for c in tables[name])
        lines.append("")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail when the file is out of date")
    args = parser.parse_args()
    text = build()
    if args.check:
        current = OUT.read_text(encoding="utf-8") if OUT.exists() else ""
        if current != text:
            print(f"{OUT} is out of date; run {sys.argv[0]}", file=sys.stderr)
            return 1
        return 0
    OUT.write_text(text, encoding="utf-8", newline="\n")
    print(f"wrote {OUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
