"""A small baseline JPEG encoder (Y'CbCr 4:2:0, standard Huffman tables), pure Python.

Enough to produce real, decodable test pictures without an imaging library.
encode(width, height, pixels, quality=75) takes pixels as a bytes-like object of
width*height*3 RGB bytes and returns the JPEG file bytes.
"""

import math
import struct

_ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
]

_LUM_Q = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
]
_CHR_Q = [
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
]

# Standard Huffman tables (ITU T.81 annex K): bit counts, then values.
_DC_LUM = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
_DC_CHR = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
_AC_LUM = ([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D], bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a25262728"
    "292a3435363738393a434445464748494a535455565758595a636465666768696a737475767778797a83848586878889"
    "8a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2"
    "e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa"))
_AC_CHR = ([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77], bytes.fromhex(
    "000102031104052131061241510761711322328108144291a1b1c109233352f0156272d10a162434e125f11718191a26"
    "2728292a35363738393a434445464748494a535455565758595a636465666768696a737475767778797a828384858687"
    "88898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9da"
    "e2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9fa"))


def _huff_codes(bits, values):
    codes = {}
    code = 0
    k = 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


_DC_LUM_C = _huff_codes(*_DC_LUM)
_DC_CHR_C = _huff_codes(*_DC_CHR)
_AC_LUM_C = _huff_codes(*_AC_LUM)
_AC_CHR_C = _huff_codes(*_AC_CHR)

_COS = [[(math.sqrt(0.125) if u == 0 else 0.5) * math.cos((2 * x + 1) * u * math.pi / 16)
         for x in range(8)] for u in range(8)]


def _scaled_q(table, quality):
    quality = max(1, min(100, int(quality)))
    scale = 5000 // quality if quality < 50 else 200 - quality * 2
    return [max(1, min(255, (q * scale + 50) // 100)) for q in table]


class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def write(self, code, length):
        self.acc = (self.acc << length) | code
        self.n += length
        while self.n >= 8:
            self.n -= 8
            b = (self.acc >> self.n) & 0xFF
            self.out.append(b)
            if b == 0xFF:
                self.out.append(0)
        self.acc &= (1 << self.n) - 1

    def flush(self):
        if self.n:
            self.write((1 << (8 - self.n)) - 1, 8 - self.n)


def _fdct_quant(block, q):
    # Separable 2D DCT: rows then columns.
    tmp = [0.0] * 64
    for y in range(8):
        row = block[y * 8:y * 8 + 8]
        for u in range(8):
            c = _COS[u]
            tmp[y * 8 + u] = sum(c[x] * row[x] for x in range(8))
    out = [0] * 64
    for u in range(8):
        for v in range(8):
            c = _COS[v]
            s = sum(c[y] * tmp[y * 8 + u] for y in range(8))
            out[v * 8 + u] = int(round(s / q[v * 8 + u]))
    return out


def _category(v):
    a = -v if v < 0 else v
    n = 0
    while a:
        n += 1
        a >>= 1
    return n


def _bits_of(v, n):
    return v if v >= 0 else v + (1 << n) - 1


def _encode_block(bw, coeffs, prev_dc, dc_codes, ac_codes):
    dc = coeffs[0]
    diff = dc - prev_dc
    n = _category(diff)
    bw.write(*dc_codes[n])
    if n:
        bw.write(_bits_of(diff, n), n)
    run = 0
    for k in range(1, 64):
        v = coeffs[_ZIGZAG[k]]
        if v == 0:
            run += 1
            continue
        while run > 15:
            bw.write(*ac_codes[0xF0])
            run -= 16
        n = _category(v)
        bw.write(*ac_codes[(run << 4) | n])
        bw.write(_bits_of(v, n), n)
        run = 0
    if run:
        bw.write(*ac_codes[0x00])
    return dc


def _segment(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


def _dht(cls_id, table):
    bits, values = table
    return bytes([cls_id]) + bytes(bits) + bytes(values)


def encode(width, height, pixels, quality=75):
    if width <= 0 or height <= 0 or len(pixels) < width * height * 3:
        raise ValueError("bad image size")
    ql = _scaled_q(_LUM_Q, quality)
    qc = _scaled_q(_CHR_Q, quality)
    # Colour conversion to full planes.
    n = width * height
    Y = [0.0] * n
    Cb = [0.0] * n
    Cr = [0.0] * n
    for i in range(n):
        r = pixels[3 * i]
        g = pixels[3 * i + 1]
        b = pixels[3 * i + 2]
        Y[i] = 0.299 * r + 0.587 * g + 0.114 * b - 128
        Cb[i] = -0.168736 * r - 0.331264 * g + 0.5 * b
        Cr[i] = 0.5 * r - 0.418688 * g - 0.081312 * b

    def ypix(x, y):
        return Y[min(y, height - 1) * width + min(x, width - 1)]

    def cpix(plane, x, y):
        # 2x2 average of the full-resolution chroma plane.
        s = 0.0
        for dy in (0, 1):
            for dx in (0, 1):
                s += plane[min(2 * y + dy, height - 1) * width + min(2 * x + dx, width - 1)]
        return s / 4

    bw = _BitWriter()
    pdy = pdb = pdr = 0
    for my in range(0, height, 16):
        for mx in range(0, width, 16):
            for by, bx in ((0, 0), (0, 8), (8, 0), (8, 8)):
                blk = [ypix(mx + bx + i % 8, my + by + i // 8) for i in range(64)]
                pdy = _encode_block(bw, _fdct_quant(blk, ql), pdy, _DC_LUM_C, _AC_LUM_C)
            cx, cy = mx // 2, my // 2
            blk = [cpix(Cb, cx + i % 8, cy + i // 8) for i in range(64)]
            pdb = _encode_block(bw, _fdct_quant(blk, qc), pdb, _DC_CHR_C, _AC_CHR_C)
            blk = [cpix(Cr, cx + i % 8, cy + i // 8) for i in range(64)]
            pdr = _encode_block(bw, _fdct_quant(blk, qc), pdr, _DC_CHR_C, _AC_CHR_C)
    bw.flush()

    out = bytearray(b"\xFF\xD8")
    out += _segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += _segment(0xDB, bytes([0]) + bytes(ql[_ZIGZAG[k]] for k in range(64))
                    + bytes([1]) + bytes(qc[_ZIGZAG[k]] for k in range(64)))
    out += _segment(0xC0, struct.pack(">BHHB", 8, height, width, 3)
                    + bytes([1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]))
    out += _segment(0xC4, _dht(0x00, _DC_LUM) + _dht(0x10, _AC_LUM)
                    + _dht(0x01, _DC_CHR) + _dht(0x11, _AC_CHR))
    out += _segment(0xDA, bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]))
    out += bw.out
    out += b"\xFF\xD9"
    return bytes(out)
