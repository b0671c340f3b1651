// Sets the X resources of the display (the root window's RESOURCE_MANAGER property, as
// `xrdb -load` does) to the text given, or removes them without one. Toolkits read it when
// they connect: "Xft.dpi: 192" is how a desktop tells them of a 200 % scale.
// Usage: x11_resources ['Xft.dpi: 192']

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x11_resources: no display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    if (argc > 1) {
        const auto* text = reinterpret_cast<const unsigned char*>(argv[1]);
        XChangeProperty(display, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace, text,
                        static_cast<int>(std::strlen(argv[1])));
    } else {
        XDeleteProperty(display, root, XA_RESOURCE_MANAGER);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
