// The drawing calls over Xlib: read the bitmap header, find what part of the
// source lands inside the drawable, let dib_pixels convert that part into an
// XImage in the drawable's pixel format, and put it on the server.
//
// One display connection per process, opened on first use. Every call runs
// under an error handler that only counts errors on our connection, and ends
// with XSync, so a bad or vanished drawable shows up as a failed call. A
// connection whose server has gone is dropped before Xlib could reach its
// fatal I/O error handler, and the next call opens a new one.
//
// Threads: the connection, its error trap, the shared-memory segment and the
// caches are one process-wide state, so each drawing call holds one lock for
// its whole length; calls from several threads draw in turn.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/gdi/dib_pixels.h"
#include "platform/gdi/gdi.h"

namespace {

// ---- The connection --------------------------------------------------------

// The connection and what hangs on it live as long as the process; the holders
// below are never destroyed, so nothing of Xlib's is freed under it at exit.
auto& g_lock = *new std::mutex;  // held by every drawing call, for all of the state here
Display* g_display = nullptr;
auto& g_abandoned = *new std::vector<Display*>;  // connections to servers that went away
bool g_shmOffered = false;
unsigned long g_errorCount = 0;

struct Segment {
    XShmSegmentInfo info{};
    size_t capacity = 0;
    bool attached = false;
};
Segment g_segment;
std::vector<char> g_plainPixels;

// Graphics contexts by (root, depth): one serves every drawable of that pair.
struct GcEntry {
    Window root;
    int depth;
    GC gc;
};
auto& g_gcs = *new std::vector<GcEntry>;

std::unordered_map<HDC, int> g_modes;

// Whether the connection's socket still reaches a server: a hang-up, an error
// or end of file means Xlib's next read would end the process.
bool ConnectionAlive(Display* display) {
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (p.revents & POLLIN) {
        char c;
        ssize_t n = recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
    }
    return true;
}

void Abandon() {
    // Closing a dead connection would flush it and reach the fatal handler, so
    // the record is kept (and never used again) instead.
    g_abandoned.push_back(g_display);
    g_display = nullptr;
    if (g_segment.attached) shmdt(g_segment.info.shmaddr);
    g_segment = Segment();
    g_gcs.clear();
    g_modes.clear();
}

// The open display, or null when none can be had.
Display* OpenDisplay() {
    if (g_display != nullptr && !ConnectionAlive(g_display)) Abandon();
    if (g_display == nullptr) {
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') return nullptr;
        g_display = XOpenDisplay(name);
        if (g_display == nullptr) return nullptr;
        g_shmOffered = XShmQueryExtension(g_display);
    }
    return g_display;
}

// ---- Errors ----------------------------------------------------------------

XErrorHandler g_forward = nullptr;
int g_trapDepth = 0;

int RecordError(Display* display, XErrorEvent* event) {
    if (display == g_display) {
        ++g_errorCount;
        return 0;
    }
    return g_forward != nullptr ? g_forward(display, event) : 0;
}

// Counts the X errors of our connection while it lives; the previous handler
// (a toolkit's, say) is back in place afterwards.
class ErrorTrap {
public:
    ErrorTrap() : before_(g_errorCount) {
        if (g_trapDepth++ == 0) g_forward = XSetErrorHandler(RecordError);
    }
    ~ErrorTrap() {
        if (--g_trapDepth == 0) XSetErrorHandler(g_forward);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to handle every request so far; false when any of
    // them failed since the trap was set.
    bool Clean() {
        XSync(g_display, False);
        return g_errorCount == before_;
    }

private:
    unsigned long before_;
};

// ---- The drawable ----------------------------------------------------------

struct Target {
    Drawable drawable;
    Window root;
    int width, height, depth;
    Visual* visual;
    AVPixelFormat format;
    GC gc;
};

int BitsPerPixel(Display* display, int depth) {
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    int bits = 0;
    for (int i = 0; i < count; ++i)
        if (formats[i].depth == depth) bits = formats[i].bits_per_pixel;
    if (formats != nullptr) XFree(formats);
    return bits;
}

Visual* VisualFor(Display* display, Window root, int depth) {
    for (int s = 0; s < ScreenCount(display); ++s) {
        if (RootWindow(display, s) != root) continue;
        if (DefaultDepth(display, s) == depth) return DefaultVisual(display, s);
        XVisualInfo info;
        if (XMatchVisualInfo(display, s, depth, TrueColor, &info)) return info.visual;
    }
    return nullptr;
}

// Null when the GC cannot be made (the drawable went away meanwhile); such a
// GC is not kept, so the next drawable of that depth gets a sound one.
GC GcFor(Display* display, Drawable drawable, Window root, int depth, ErrorTrap& trap) {
    for (const GcEntry& e : g_gcs)
        if (e.root == root && e.depth == depth) return e.gc;
    XGCValues values;
    values.graphics_exposures = False;
    GC gc = XCreateGC(display, drawable, GCGraphicsExposures, &values);
    if (gc == nullptr) return nullptr;
    if (!trap.Clean()) {
        XFree(gc);  // the client-side record only; the server made no GC
        return nullptr;
    }
    g_gcs.push_back({root, depth, gc});
    return gc;
}

// Fills t for the drawable that hdc names; false when it names none we can draw.
bool Inspect(HDC hdc, ErrorTrap& trap, Target* t) {
    if (hdc == 0 || hdc > 0xFFFFFFFFu) return false;  // X ids are 32-bit
    Display* display = g_display;
    t->drawable = Drawable(hdc);
    int x, y;
    unsigned width, height, border, depth;
    // A round trip: an id that names no drawable fails here, its error counted.
    if (!XGetGeometry(display, t->drawable, &t->root, &x, &y, &width, &height, &border, &depth))
        return false;
    t->width = int(width);
    t->height = int(height);
    t->depth = int(depth);
    t->visual = VisualFor(display, t->root, t->depth);
    if (t->visual == nullptr || t->visual->c_class != TrueColor) return false;
    gdi::PixelLayout layout{BitsPerPixel(display, t->depth), ImageByteOrder(display) == MSBFirst,
                            uint32_t(t->visual->red_mask), uint32_t(t->visual->green_mask),
                            uint32_t(t->visual->blue_mask)};
    t->format = gdi::LayoutFormat(layout);
    if (t->format == AV_PIX_FMT_NONE) return false;
    t->gc = GcFor(display, t->drawable, t->root, t->depth, trap);
    return t->gc != nullptr;
}

// ---- Putting pixels ---------------------------------------------------------

void ReleaseSegment() {
    if (!g_segment.attached) return;
    XShmDetach(g_display, &g_segment.info);
    XSync(g_display, False);
    shmdt(g_segment.info.shmaddr);
    g_segment.attached = false;
    g_segment.capacity = 0;
}

// A shared segment of at least `bytes`, kept between calls while it is big
// enough. False (and MIT-SHM given up) when the server cannot attach it.
bool EnsureSegment(size_t bytes, ErrorTrap& trap) {
    if (g_segment.attached && g_segment.capacity >= bytes) return true;
    ReleaseSegment();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    g_segment.info.shmid = id;
    g_segment.info.shmaddr = static_cast<char*>(address);
    g_segment.info.readOnly = False;
    const bool attached = XShmAttach(g_display, &g_segment.info) && trap.Clean();
    shmctl(id, IPC_RMID, nullptr);  // goes away once both sides detach
    if (!attached) {
        shmdt(address);
        g_shmOffered = false;  // a remote server, or one that refuses
        return false;
    }
    g_segment.attached = true;
    g_segment.capacity = bytes;
    return true;
}

// Drops an XImage whose pixels are ours (shared segment or plain buffer).
void DropImage(XImage* image) {
    image->data = nullptr;
    image->obdata = nullptr;
    XDestroyImage(image);
}

// Scales `source` (see DrawDibBlock) and puts the window (windowX, windowY,
// width, height) of the result at (destX, destY), mirrored as asked.
bool Draw(const Target& t, const gdi::DibBlock& source, int scaledWidth, int scaledHeight,
          int windowX, int windowY, int width, int height, int destX, int destY, int mode,
          bool mirrorX, bool mirrorY, ErrorTrap& trap) {
    Display* display = g_display;
    XImage* image = nullptr;
    bool shm = false;
    if (g_shmOffered) {
        image = XShmCreateImage(display, t.visual, unsigned(t.depth), ZPixmap, nullptr,
                                &g_segment.info, unsigned(width), unsigned(height));
        if (image != nullptr &&
            EnsureSegment(size_t(image->bytes_per_line) * size_t(height), trap)) {
            image->data = g_segment.info.shmaddr;
            shm = true;
        } else if (image != nullptr) {
            DropImage(image);
            image = nullptr;
        }
    }
    if (image == nullptr) {
        image = XCreateImage(display, t.visual, unsigned(t.depth), ZPixmap, 0, nullptr,
                             unsigned(width), unsigned(height), 32, 0);
        if (image == nullptr) return false;
        try {
            g_plainPixels.resize(size_t(image->bytes_per_line) * size_t(height));
        } catch (const std::bad_alloc&) {
            DropImage(image);
            return false;
        }
        image->data = g_plainPixels.data();
    }

    const gdi::PixelBlock block{reinterpret_cast<uint8_t*>(image->data), image->bytes_per_line,
                                width, height, t.format};
    bool ok = gdi::DrawDibBlock(source, scaledWidth, scaledHeight, windowX, windowY, block, mode);
    if (ok) {
        gdi::MirrorBlock(block, mirrorX, mirrorY);
        if (shm)
            XShmPutImage(display, t.drawable, t.gc, image, 0, 0, destX, destY, unsigned(width),
                         unsigned(height), False);
        else
            XPutImage(display, t.drawable, t.gc, image, 0, 0, destX, destY, unsigned(width),
                      unsigned(height));
        ok = trap.Clean();  // also: the server is done reading the segment
    }
    DropImage(image);
    return ok;
}

// ---- Bitmap headers ---------------------------------------------------------

struct Dib {
    int64_t width, rows;  // rows = |biHeight|
    bool topDown;
    int bitCount;
    int64_t stride;       // bytes per scan line, a multiple of 4
    RGBQUAD colors[256];
};

// False for a header these calls do not draw.
bool ReadHeader(const BITMAPINFO* info, UINT usage, Dib* dib) {
    if (info == nullptr || usage != DIB_RGB_COLORS) return false;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biCompression != BI_RGB || h.biWidth <= 0 ||
        h.biHeight == 0 || h.biHeight == INT32_MIN)
        return false;
    if (h.biBitCount != 8 && h.biBitCount != 16 && h.biBitCount != 24 && h.biBitCount != 32)
        return false;
    dib->width = h.biWidth;
    dib->rows = std::abs(int64_t(h.biHeight));
    dib->topDown = h.biHeight < 0;
    dib->bitCount = h.biBitCount;
    dib->stride = (dib->width * dib->bitCount + 31) / 32 * 4;
    std::fill(std::begin(dib->colors), std::end(dib->colors), RGBQUAD{0, 0, 0, 0});
    if (dib->bitCount == 8) {
        // The colour table follows the header, whatever size the header says it is.
        const auto* table = reinterpret_cast<const RGBQUAD*>(
            reinterpret_cast<const uint8_t*>(info) + h.biSize);
        const DWORD count = h.biClrUsed == 0 ? 256 : std::min<DWORD>(h.biClrUsed, 256);
        std::copy(table, table + count, dib->colors);
    }
    return true;
}

// Address of picture row p (0 = top), column x, in a buffer that starts with
// scan line firstScan.
const uint8_t* PixelAt(const Dib& dib, const void* bits, int64_t firstScan, int64_t p, int64_t x) {
    const int64_t scan = dib.topDown ? p : dib.rows - 1 - p;
    return static_cast<const uint8_t*>(bits) + (scan - firstScan) * dib.stride +
           x * (dib.bitCount / 8);
}

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc,
                      UINT uStartScan, UINT cLines, const void* lpvBits, const BITMAPINFO* lpbmi,
                      UINT fuColorUse) {
    std::lock_guard<std::mutex> hold(g_lock);
    Dib dib;
    if (lpvBits == nullptr || !ReadHeader(lpbmi, fuColorUse, &dib)) return 0;
    // The band of scan lines the buffer holds, cut to the bitmap.
    const int64_t bandLo = uStartScan;
    const int64_t bandHi = std::min<int64_t>(int64_t(uStartScan) + cLines, dib.rows);
    if (bandLo >= bandHi) return 0;
    const int lines = int(bandHi - bandLo);

    if (OpenDisplay() == nullptr) return 0;
    ErrorTrap trap;
    Target t;
    if (!Inspect(hdc, trap, &t)) return 0;

    // Destination row yDest + j shows picture row top + j (0 = the top row).
    const int64_t top = dib.topDown ? int64_t(ySrc) : dib.rows - ySrc - int64_t(h);
    const int64_t bandTop = dib.topDown ? bandLo : dib.rows - bandHi;
    const int64_t bandBottom = dib.topDown ? bandHi : dib.rows - bandLo;
    const int64_t j0 = std::max({int64_t(0), bandTop - top, -int64_t(yDest)});
    const int64_t j1 = std::min({int64_t(h), bandBottom - top, int64_t(t.height) - yDest});
    const int64_t i0 = std::max({int64_t(0), -int64_t(xSrc), -int64_t(xDest)});
    const int64_t i1 = std::min({int64_t(w), dib.width - xSrc, int64_t(t.width) - xDest});
    if (j0 >= j1 || i0 >= i1) return lines;  // nothing of the source shows

    const int width = int(i1 - i0), height = int(j1 - j0);
    const gdi::DibBlock block{PixelAt(dib, lpvBits, bandLo, top + j0, xSrc + i0),
                              dib.topDown ? ptrdiff_t(dib.stride) : -ptrdiff_t(dib.stride),
                              width, height, dib.bitCount, dib.colors};
    const bool ok = Draw(t, block, width, height, 0, 0, width, height, int(xDest + i0),
                         int(yDest + j0), COLORONCOLOR, false, false, trap);
    return ok ? lines : 0;
}

int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc,
                  int ySrc, int SrcWidth, int SrcHeight, const void* lpBits,
                  const BITMAPINFO* lpbmi, UINT iUsage, DWORD rop) {
    std::lock_guard<std::mutex> hold(g_lock);
    Dib dib;
    if (rop != SRCCOPY || lpBits == nullptr || !ReadHeader(lpbmi, iUsage, &dib)) return 0;
    if (DestWidth == 0 || DestHeight == 0 || SrcWidth == 0 || SrcHeight == 0) return 0;
    if (DestWidth == INT32_MIN || DestHeight == INT32_MIN || SrcWidth == INT32_MIN ||
        SrcHeight == INT32_MIN)
        return 0;
    const bool mirrorX = (DestWidth < 0) != (SrcWidth < 0);
    const bool mirrorY = (DestHeight < 0) != (SrcHeight < 0);

    // Rectangles with positive sizes; the source in picture rows (0 = top).
    const int64_t dx = DestWidth < 0 ? int64_t(xDest) + DestWidth : xDest;
    const int64_t dy = DestHeight < 0 ? int64_t(yDest) + DestHeight : yDest;
    const int64_t dw = std::abs(int64_t(DestWidth)), dh = std::abs(int64_t(DestHeight));
    const int64_t sx = SrcWidth < 0 ? int64_t(xSrc) + SrcWidth : xSrc;
    const int64_t sy = SrcHeight < 0 ? int64_t(ySrc) + SrcHeight : ySrc;
    const int64_t sw = std::abs(int64_t(SrcWidth)), sh = std::abs(int64_t(SrcHeight));
    const int64_t stop = dib.topDown ? sy : dib.rows - sy - sh;

    // The part of the source inside the bitmap, and the part of the destination
    // rectangle that shows it.
    const int64_t cx0 = std::max<int64_t>(sx, 0), cx1 = std::min(sx + sw, dib.width);
    const int64_t cy0 = std::max<int64_t>(stop, 0), cy1 = std::min(stop + sh, dib.rows);
    if (cx0 >= cx1 || cy0 >= cy1) return 0;
    const int64_t ex0 = std::llround(double(cx0 - sx) * double(dw) / double(sw));
    const int64_t ex1 = std::llround(double(cx1 - sx) * double(dw) / double(sw));
    const int64_t ey0 = std::llround(double(cy0 - stop) * double(dh) / double(sh));
    const int64_t ey1 = std::llround(double(cy1 - stop) * double(dh) / double(sh));
    const int64_t scaledWidth = ex1 - ex0, scaledHeight = ey1 - ey0;
    if (scaledWidth <= 0 || scaledHeight <= 0) return 0;
    const int lines = int(cy1 - cy0);

    if (OpenDisplay() == nullptr) return 0;
    ErrorTrap trap;
    Target t;
    if (!Inspect(hdc, trap, &t)) return 0;

    // Where the scaled picture lands, and the part of it inside the drawable.
    const int64_t px = dx + (mirrorX ? dw - ex1 : ex0);
    const int64_t py = dy + (mirrorY ? dh - ey1 : ey0);
    const int64_t vx0 = Clamp(px, 0, t.width), vx1 = Clamp(px + scaledWidth, 0, t.width);
    const int64_t vy0 = Clamp(py, 0, t.height), vy1 = Clamp(py + scaledHeight, 0, t.height);
    if (vx0 >= vx1 || vy0 >= vy1) return mirrorY ? -lines : lines;

    // The window of the unmirrored picture that, mirrored, fills the visible part.
    const int64_t wx = mirrorX ? scaledWidth - (vx1 - px) : vx0 - px;
    const int64_t wy = mirrorY ? scaledHeight - (vy1 - py) : vy0 - py;
    const gdi::DibBlock block{PixelAt(dib, lpBits, 0, cy0, cx0),
                              dib.topDown ? ptrdiff_t(dib.stride) : -ptrdiff_t(dib.stride),
                              int(cx1 - cx0), int(cy1 - cy0), dib.bitCount, dib.colors};
    const auto mode = g_modes.find(hdc);
    const bool ok = Draw(t, block, int(scaledWidth), int(scaledHeight), int(wx), int(wy),
                         int(vx1 - vx0), int(vy1 - vy0), int(vx0), int(vy0),
                         mode == g_modes.end() ? BLACKONWHITE : mode->second, mirrorX, mirrorY,
                         trap);
    if (!ok) return 0;
    return mirrorY ? -lines : lines;
}

namespace {

// True when hdc names a drawable we can draw into.
bool ValidDC(HDC hdc) {
    if (OpenDisplay() == nullptr) return false;
    ErrorTrap trap;
    Target t;
    return Inspect(hdc, trap, &t);
}

}  // namespace

int SetStretchBltMode(HDC hdc, int mode) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (mode < BLACKONWHITE || mode > HALFTONE || !ValidDC(hdc)) return 0;
    auto found = g_modes.find(hdc);
    const int previous = found == g_modes.end() ? BLACKONWHITE : found->second;
    g_modes[hdc] = mode;
    return previous;
}

int GetStretchBltMode(HDC hdc) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!ValidDC(hdc)) return 0;
    auto found = g_modes.find(hdc);
    return found == g_modes.end() ? BLACKONWHITE : found->second;
}
