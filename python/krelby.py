"""krelby: 1-bit delta modulation of sound, over the C library libkrelby.

    import krelby
    r = krelby.convert("in.wav", rate=50, amp=100, bits=7)
    r.stream   # bytes: the packed 1-bit stream (the command line's .bin)
    r.preview  # bytes: the preview's 16-bit little-endian samples, no header
    r.rate     # the preview's sample rate, Hz
    r.report   # with report=True: dict of snr, segsnr, overload, clipped, amp, steps

Every other setting is a keyword named after the command line's long
option: best=True, gain="auto"|"snr"|"peak", encoder="greedy"|"optimal",
resampler="hold"|"sinc", start_level=L, end_level=L or "start", mono=True,
channel=N, threads=N, report=True, hz=N, msb_first=True, pad=N,
preview="classic"|"full". A source is a file name, or a
sequence of 16-bit samples (interleaved) with sample_rate= and channels=.
A bad source or setting raises krelby.Error with the reason line's text.

The library is found by the environment variable KRELBY_LIBRARY (a path),
then at the path configured when the module was installed, then by
ctypes.util.find_library("krelby").
"""

import array
import ctypes
import ctypes.util
import math
import os

__all__ = ["convert", "Error", "Result", "version"]

# The library this copy of the module was installed with (set by cmake).
_CONFIGURED_LIBRARY = "@KRELBY_LIBRARY_PATH@"

_OK, _ERR_ARGUMENT = 0, 1


class Error(Exception):
    """A conversion that failed: str(e) is the reason line, e.code the C
    library's krelby_error code, e.text that code's fixed text."""

    def __init__(self, reason, code=_ERR_ARGUMENT, text=""):
        super().__init__(reason)
        self.code = code
        self.text = text


class Result:
    """What a conversion gives: stream, preview, rate, report (or None),
    amp and steps."""

    def __init__(self, stream, preview, rate, report, amp, steps):
        self.stream = stream
        self.preview = preview
        self.rate = rate
        self.report = report
        self.amp = amp
        self.steps = steps

    def __repr__(self):
        return (f"krelby.Result(stream=<{len(self.stream)} bytes>, "
                f"preview=<{len(self.preview)} bytes>, rate={self.rate}, "
                f"amp={self.amp}, steps={self.steps}, report={self.report!r})")


_PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint64,
                             ctypes.c_uint64)
_WRITE = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8),
                          ctypes.c_size_t)


class _Settings(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in (
        "rate", "amp", "bits", "gain", "encoder", "resampler", "start_level", "end_mode",
        "end_level", "mono", "channel", "threads", "report", "hz", "msb_first", "pad",
        "preview")]
    _fields_ = [("size", ctypes.c_uint32)] + _fields_ + [
        ("progress", _PROGRESS), ("progress_ctx", ctypes.c_void_p)]


class _Output(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("write", _WRITE), ("ctx", ctypes.c_void_p)]


class _Report(ctypes.Structure):
    _fields_ = [("snr", ctypes.c_double), ("segsnr", ctypes.c_double),
                ("overload", ctypes.c_double), ("clipped", ctypes.c_double),
                ("silent", ctypes.c_int32), ("seg_silent", ctypes.c_int32),
                ("amp", ctypes.c_int32), ("steps", ctypes.c_uint64)]


class _Result(ctypes.Structure):
    _fields_ = [("amp", ctypes.c_int32), ("steps", ctypes.c_uint64),
                ("stream_bytes", ctypes.c_uint64), ("preview_rate", ctypes.c_uint32),
                ("has_report", ctypes.c_int32), ("report", _Report),
                ("preview_header_bytes", ctypes.c_uint32),
                ("preview_header", ctypes.c_uint8 * 80), ("reason", ctypes.c_char * 512)]


_lib = None


def _candidates():
    env = os.environ.get("KRELBY_LIBRARY")
    if env:
        yield env
    if not _CONFIGURED_LIBRARY.startswith("@"):
        yield _CONFIGURED_LIBRARY
    found = ctypes.util.find_library("krelby")
    if found:
        yield found


def _library():
    global _lib
    if _lib is not None:
        return _lib
    tried = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path}: {e}")
            continue
        lib.krelby_default_settings.argtypes = [ctypes.POINTER(_Settings)]
        lib.krelby_default_settings.restype = None
        out = ctypes.POINTER(_Output)
        lib.krelby_convert_file.argtypes = [ctypes.c_char_p, ctypes.POINTER(_Settings), out, out,
                                            ctypes.POINTER(_Result)]
        lib.krelby_convert_file.restype = ctypes.c_int
        lib.krelby_convert_samples.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32,
                                               ctypes.c_uint16, ctypes.POINTER(_Settings), out,
                                               out, ctypes.POINTER(_Result)]
        lib.krelby_convert_samples.restype = ctypes.c_int
        lib.krelby_error_text.argtypes = [ctypes.c_int]
        lib.krelby_error_text.restype = ctypes.c_char_p
        lib.krelby_version.restype = ctypes.c_char_p
        _lib = lib
        return lib
    raise OSError("libkrelby not found (set KRELBY_LIBRARY to its path)" +
                  ("".join("\n  " + t for t in tried)))


def version():
    """The C library's version, "1.0.0"."""
    return _library().krelby_version().decode()


def _choice(name, value, words):
    if value not in words:
        raise Error(f"--{name.replace('_', '-')} accepts {' or '.join(words)}, not {value!r}",
                    code=2)
    return words.index(value)


def _int(name, value):
    if isinstance(value, bool):
        return int(value)
    if not isinstance(value, int) or not -2**31 <= value < 2**31:
        raise Error(f"--{name.replace('_', '-')} accepts a whole number, not {value!r}", code=2)
    return value


def _settings(lib, rate, amp, bits, best, gain, encoder, resampler, start_level, end_level,
              mono, channel, threads, report, hz, msb_first, pad, preview):
    s = _Settings()
    lib.krelby_default_settings(ctypes.byref(s))
    for name, value in (("rate", rate), ("amp", amp), ("bits", bits)):
        setattr(s, name, _int(name, value))
    if best:
        s.encoder, s.resampler = 1, 1
    if encoder is not None:
        s.encoder = _choice("encoder", encoder, ["greedy", "optimal"])
    if resampler is not None:
        s.resampler = _choice("resampler", resampler, ["hold", "sinc"])
    if gain is not None:
        s.gain = {"peak": 1, "auto": 2, "snr": 3}.get(gain, -1)
        if s.gain < 0:
            raise Error(f"--gain accepts auto, snr or peak, not {gain!r}", code=2)
    s.start_level = _int("start_level", start_level)
    if end_level == "start":
        s.end_mode = 2
    elif end_level is not None:
        s.end_mode, s.end_level = 1, _int("end_level", end_level)
    s.mono = 1 if mono else 0
    s.channel = _int("channel", channel or 0)
    s.threads = _int("threads", threads or 0)
    s.report = 1 if report else 0
    s.hz = _int("hz", hz or 0)
    s.msb_first = 1 if msb_first else 0
    s.pad = _int("pad", pad or 0)
    previews = {None: 0, "classic": 0, "full": 1}
    if preview not in previews:
        raise Error(f"--preview accepts classic or full, not '{preview}'")
    s.preview = previews[preview]
    return s


def _samples(source):
    """The samples as a ctypes array of 16-bit values (the caller's own
    memory where it can be shared), and their count."""
    try:
        view = memoryview(source)
        if (view.ndim == 1 and view.itemsize == 2 and view.format in ("h", "<h", "=h", "@h")
                and view.c_contiguous):
            count = len(view)
            if count == 0:
                return None, 0
            kind = ctypes.c_int16 * count
            return (kind.from_buffer_copy(view) if view.readonly else kind.from_buffer(view)), count
    except TypeError:
        pass
    try:
        buf = array.array("h", source)
    except (TypeError, OverflowError) as e:
        raise Error(f"samples: {e}", code=_ERR_ARGUMENT) from None
    if len(buf) == 0:
        return None, 0
    return (ctypes.c_int16 * len(buf)).from_buffer(buf), len(buf)


def convert(source, rate=50, amp=100, bits=7, *, best=False, gain=None, encoder=None,
            resampler=None, start_level=0, end_level=None, mono=False, channel=None,
            threads=None, report=False, sample_rate=None, channels=1, progress=None,
            hz=None, msb_first=False, pad=None, preview=None):
    """Converts a sound file (a path) or samples (with sample_rate=) and
    returns a Result. progress, when given, is called as progress(phase,
    done, total) now and then; a true return stops the run (Error, code
    KRELBY_ERR_CANCELLED)."""
    lib = _library()
    s = _settings(lib, rate, amp, bits, best, gain, encoder, resampler, start_level, end_level,
                  mono, channel, threads, report, hz, msb_first, pad, preview)
    chunks = {"preview": [], "stream": []}

    def writer(kind):
        def write(_ctx, data, n):
            chunks[kind].append(ctypes.string_at(data, n))
            return 0
        return _WRITE(write)

    preview_write, stream_write = writer("preview"), writer("stream")
    preview_out = _Output(None, preview_write, None)
    stream_out = _Output(None, stream_write, None)
    if progress is not None:
        def on_progress(_ctx, phase, done, total):
            try:
                return 1 if progress(phase, done, total) else 0
            except Exception:  # an exception stops the run, as a true return does
                return 1
        s.progress = _PROGRESS(on_progress)
    result = _Result()
    if isinstance(source, (str, bytes, os.PathLike)):
        path = os.fsencode(source)
        code = lib.krelby_convert_file(path, ctypes.byref(s), ctypes.byref(preview_out),
                                       ctypes.byref(stream_out), ctypes.byref(result))
    else:
        if sample_rate is None:
            raise Error("samples need sample_rate=", code=_ERR_ARGUMENT)
        keep, count = _samples(source)
        code = lib.krelby_convert_samples(keep, count, _int("sample_rate", sample_rate),
                                          _int("channels", channels), ctypes.byref(s),
                                          ctypes.byref(preview_out), ctypes.byref(stream_out),
                                          ctypes.byref(result))
    if code != _OK:
        raise Error(result.reason.decode(errors="replace"), code=code,
                    text=lib.krelby_error_text(code).decode())
    whole = b"".join(chunks["preview"])
    samples = whole[len(whole) - 2 * result.steps:]
    figures = None
    if result.has_report:
        r = result.report
        figures = {
            "snr": None if r.silent or math.isnan(r.snr) else r.snr,
            "segsnr": None if r.seg_silent or math.isnan(r.segsnr) else r.segsnr,
            "overload": r.overload,
            "clipped": r.clipped,
            "amp": r.amp,
            "steps": r.steps,
        }
    return Result(b"".join(chunks["stream"]), samples, result.preview_rate, figures, result.amp,
                  result.steps)
