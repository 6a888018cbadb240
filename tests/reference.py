"""A plain, slow second implementation of krelby's conversion, written
straight from the rules, used to check the program byte for byte."""

import math
import struct

GUID_TAIL = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                   0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])


def _byte(data, at):
    return data[at] if at < len(data) else 0xFF


def _u16(data, at):
    return _byte(data, at) | _byte(data, at + 1) << 8


def _u32(data, at):
    return _u16(data, at) | _u16(data, at + 2) << 16


def read_source(data):
    """Returns (fmt, sample bytes) or a negative result code."""
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        return -2
    pos, fmt = 12, None
    while True:
        if pos + 4 > len(data):
            return -4
        cid = data[pos:pos + 4]
        size = _u32(data, pos + 4)
        body = pos + 8
        if cid == b"fmt ":
            if size < 16:
                return -3
            fmt = dict(tag=_u16(data, body), channels=_u16(data, body + 2),
                       rate=_u32(data, body + 4), align=_u16(data, body + 12),
                       bits=_u16(data, body + 14), sub=None)
            if fmt["tag"] == 0xFFFE and size >= 40:
                tail = bytes(_byte(data, body + 26 + i) for i in range(14))
                if tail == GUID_TAIL:
                    fmt["sub"] = _u16(data, body + 24)
            pos = body + size + (size & 1)
        elif cid == b"data":
            if fmt is None:
                return -3
            f = fmt
            if 0 in (f["channels"], f["rate"], f["align"], f["bits"]):
                return -3
            tag = f["tag"]
            if tag == 0xFFFE:
                tag = f["sub"]
            if tag == 1:
                f["kind"] = "int"
            elif tag == 3 and f["bits"] in (32, 64):
                f["kind"] = "float"
            else:
                return -3
            n = min(size, max(0, len(data) - body))
            if n == 0:
                return -4
            return f, data[body:body + n]
        else:
            pos = body + size + (size & 1)


def _float_sample(x):
    if math.isnan(x):
        return 0
    v = x * 32768.0
    if v >= 32767.0:
        return 32767
    if v <= -32768.0:
        return -32768
    r = math.floor(abs(v) + 0.5)
    return int(r if v >= 0 else -r)


def _samples(fmt, data):
    width = (fmt["bits"] + 7) // 8
    for at in range(0, len(data), width):
        raw = data[at:at + width]
        if fmt["kind"] == "float":
            if len(raw) < width:
                yield 0, len(raw)
            else:
                yield _float_sample(struct.unpack("<f" if width == 4 else "<d", raw)[0]), width
            continue
        v = raw[-1] << 8 | (raw[-2] if len(raw) >= 2 else 0)
        if fmt["bits"] <= 8:
            v -= 0x8000
        v &= 0xFFFF
        yield (v - 0x10000 if v >= 0x8000 else v), len(raw)


def _sat(v):
    return min(v, 0xFFFFFFFF)


def convert(source, rate, amp, bits, hz=None):
    """Returns (wav bytes, packed stream bytes) or a negative result code.
    With hz the rate is that many steps per second (per channel): the phase
    starts at the source's rate S less 1, adds hz for each sample read and
    takes S for each step, and rate is left aside."""
    got = read_source(source)
    if isinstance(got, int):
        return got
    fmt, data = got
    samples = _samples(fmt, data)
    left = len(data)
    whole = 100 if hz is None else fmt["rate"]
    if hz is not None:
        rate = hz
    phase, target, level = whole - 1, 0, 0
    lowest, highest = -(1 << bits) // 2, (1 << bits) // 2 - 1
    divisor = 2 * (16 - bits)
    wav, code = bytearray(), bytearray()
    while left != 0:
        byte = 0
        for i in range(8):
            while phase < whole:
                s = 0
                if left > 0:
                    s, used = next(samples)
                    left -= used
                p = s * amp * 12
                q = abs(p) // divisor * (1 if p >= 0 else -1)
                target = (q + 0x4000) >> 15
                phase += rate
            phase -= whole
            if target < level:
                level = max(level - 1, lowest)
            else:
                level = min(level + 1, highest)
                byte |= 1 << i
            wav += bytes([(level >> (16 - bits)) & 0xFF, level & 0xFF])
        code.append(byte)
    out_rate = _sat(fmt["rate"] * rate // whole * fmt["channels"])
    header = b"RIFF" + struct.pack("<I", _sat(len(wav) + 36)) + b"WAVEfmt "
    header += struct.pack("<IHHIIHH", 16, 1, 1, out_rate, _sat(2 * out_rate), 2, 16)
    header += b"data" + struct.pack("<I", _sat(len(wav)))
    return header + bytes(wav), bytes(code)
