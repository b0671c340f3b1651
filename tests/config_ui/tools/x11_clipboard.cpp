// Reads back what a program copied: prints the text of the display's CLIPBOARD selection, or
// ends with status 1 when no one holds it or its holder gives no text within 3 s. With
// --clear it leaves the selection without an owner, so that the next read sees only a newer
// copy. scripts/gui-smoke reads the WiFi field this way before it clicks Connect.
// Usage: x11_clipboard [--clear]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x11_clipboard: no display\n");
        return 1;
    }
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    if (argc > 1 && std::strcmp(argv[1], "--clear") == 0) {
        XSetSelectionOwner(display, clipboard, None, CurrentTime);
        XSync(display, False);
        XCloseDisplay(display);
        return 0;
    }
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom target = XInternAtom(display, "ZORVIK_CLIPBOARD", False);
    XConvertSelection(display, clipboard, utf8, target, window, CurrentTime);
    XFlush(display);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 100);
            continue;
        }
        XEvent event{};
        XNextEvent(display, &event);
        if (event.type != SelectionNotify || event.xselection.selection != clipboard) continue;
        if (event.xselection.property == None) break;  // no owner, or no text
        Atom type = None;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, target, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count,
                           &left, &data);
        const bool text = data != nullptr && format == 8 && (type == utf8 || type == XA_STRING);
        if (text) std::fwrite(data, 1, count, stdout);
        if (data != nullptr) XFree(data);
        XCloseDisplay(display);
        return text ? 0 : 1;
    }
    XCloseDisplay(display);
    return 1;
}
