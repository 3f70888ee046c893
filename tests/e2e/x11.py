"""A private Xvfb and a look at its windows from outside, as a window manager
sees them: properties, map state, WM_DELETE_WINDOW and pixels. Talks to
libX11 through ctypes, so the tests need no X tools beyond Xvfb itself."""

import ctypes
import ctypes.util
import os
import select
import struct
import subprocess
import zlib

IS_UNMAPPED, IS_UNVIEWABLE, IS_VIEWABLE = 0, 1, 2


def start_xvfb():
    """Starts Xvfb on a free display. Returns (process, ":N"), or (None, reason)."""
    read, write = os.pipe()
    try:
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    except OSError as e:
        os.close(read)
        os.close(write)
        return None, "Xvfb cannot be started: %s" % e
    os.close(write)
    number = b""
    try:
        while not number.endswith(b"\n") and select.select([read], [], [], 30)[0]:
            chunk = os.read(read, 64)
            if not chunk:
                break
            number += chunk
    finally:
        os.close(read)
    if not number.strip():
        proc.kill()
        proc.wait()
        return None, "Xvfb reported no display"
    return proc, ":" + number.decode().strip()


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


def _load():
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    ulong, vp = ctypes.c_ulong, ctypes.c_void_p
    x.XOpenDisplay.restype = vp
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XCloseDisplay.argtypes = [vp]
    x.XDefaultRootWindow.restype = ulong
    x.XDefaultRootWindow.argtypes = [vp]
    x.XInternAtom.restype = ulong
    x.XInternAtom.argtypes = [vp, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [vp, ulong, ctypes.POINTER(ulong), ctypes.POINTER(ulong),
                             ctypes.POINTER(ctypes.POINTER(ulong)), ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [vp, ulong, ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ulong,
                                     ctypes.POINTER(ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ulong),
                                     ctypes.POINTER(ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XGetWindowAttributes.argtypes = [vp, ulong, ctypes.POINTER(_XWindowAttributes)]
    x.XSendEvent.argtypes = [vp, ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x.XGetImage.restype = ctypes.POINTER(_XImage)
    x.XGetImage.argtypes = [vp, ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ulong, ctypes.c_int]
    x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
    x.XFree.argtypes = [vp]
    x.XFlush.argtypes = [vp]
    x.XSync.argtypes = [vp, ctypes.c_int]
    return x


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# Windows of other processes may vanish between two requests; the default
# handler would end the test process on that BadWindow.
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)


class Screen:
    """One connection to the display."""

    def __init__(self, display):
        self.x = _load()
        self.x.XSetErrorHandler(_ignore_errors)
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise OSError("cannot open display " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def close(self):
        self.x.XCloseDisplay(self.dpy)

    def atom(self, name):
        return self.x.XInternAtom(self.dpy, name.encode(), 0)

    def toplevels(self):
        root, parent, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
        children = ctypes.POINTER(ctypes.c_ulong)()
        if not self.x.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(n)):
            return []
        found = [children[i] for i in range(n.value)]
        if children:
            self.x.XFree(children)
        return found

    def _property(self, window, name):
        """(format, raw bytes) of a property, or None."""
        kind, fmt, items, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.dpy, window, self.atom(name), 0, 1 << 16, 0, 0, ctypes.byref(kind),
                                     ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(after),
                                     ctypes.byref(data)) != 0 or not data.value:
            return None
        try:
            # Format 32 comes as C longs.
            size = {8: 1, 16: ctypes.sizeof(ctypes.c_short), 32: ctypes.sizeof(ctypes.c_long)}[fmt.value]
            return fmt.value, ctypes.string_at(data.value, items.value * size)
        finally:
            self.x.XFree(data)

    def text(self, window, name):
        p = self._property(window, name)
        return p[1].decode("utf-8", "replace") if p and p[0] == 8 else None

    def cardinals(self, window, name):
        p = self._property(window, name)
        if not p or p[0] != 32:
            return []
        n = len(p[1]) // ctypes.sizeof(ctypes.c_long)
        return list(struct.unpack("%dL" % n, p[1]))

    def pid(self, window):
        values = self.cardinals(window, "_NET_WM_PID")
        return values[0] if values else None

    def windows_of(self, pid):
        return [w for w in self.toplevels() if self.pid(w) == pid]

    def main_window(self, pid):
        """The process's normal top-level window (not GTK's hidden client leader), or None."""
        normal = self.atom("_NET_WM_WINDOW_TYPE_NORMAL")
        for w in self.windows_of(pid):
            if normal in self.cardinals(w, "_NET_WM_WINDOW_TYPE"):
                return w
        return None

    def title(self, window):
        return self.text(window, "_NET_WM_NAME")

    def attributes(self, window):
        a = _XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.dpy, window, ctypes.byref(a)):
            return None
        return a

    def map_state(self, window):
        a = self.attributes(window)
        return a.map_state if a else None

    def close_window(self, window):
        """What a window manager sends when the user clicks the close button."""
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = self.atom("WM_PROTOCOLS")
        ev.xclient.format = 32
        ev.xclient.l[0] = self.atom("WM_DELETE_WINDOW")
        ev.xclient.l[1] = 0  # CurrentTime
        self.x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(ev))
        self.x.XSync(self.dpy, 0)

    def pixels(self, window):
        """(width, height, RGB bytes row by row) of a mapped window."""
        a = self.attributes(window)
        img = self.x.XGetImage(self.dpy, window, 0, 0, a.width, a.height, (1 << 64) - 1, 2)  # ZPixmap
        if not img:
            raise OSError("XGetImage failed")
        try:
            im = img.contents
            if im.bits_per_pixel != 32 or im.byte_order != 0 or (im.red_mask, im.green_mask, im.blue_mask) != (
                    0xff0000, 0xff00, 0xff):
                raise OSError("unexpected image layout (%d bits per pixel)" % im.bits_per_pixel)
            raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            rgb = bytearray(im.width * im.height * 3)
            for y in range(im.height):
                row = raw[y * im.bytes_per_line:y * im.bytes_per_line + im.width * 4]
                out = y * im.width * 3
                rgb[out:out + im.width * 3:3] = row[2::4]  # stored as B, G, R, unused
                rgb[out + 1:out + im.width * 3:3] = row[1::4]
                rgb[out + 2:out + im.width * 3:3] = row[0::4]
            return im.width, im.height, bytes(rgb)
        finally:
            self.x.XDestroyImage(img)


def write_png(path, width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = width * 3
    rows = b"".join(b"\0" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
