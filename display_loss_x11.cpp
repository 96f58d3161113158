// The loss of the display under X11 and GLX.
#include "display_loss.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

// write(2) and _exit: the thread that found out may hold anything.
[[noreturn]] void lost(const char *what, Display *d)
{
    char line[256] = "cuboide: ";
    std::size_t n = std::strlen(line);
    for (const char *part : {what, d ? DisplayString(d) : ""})
        for (; *part && n < sizeof line - 1; part++) line[n++] = *part;
    line[n++] = '\n';
    ssize_t written = write(STDERR_FILENO, line, n);
    (void)written;
    _exit(1);
}

int on_x_io_error(Display *d) { lost("lost the display ", d); }

XErrorHandler library_x_errors;   // AllegroGL's, which logs and ignores
int glx_errors;                   // the GLX extension's first error code
const int glx_bad_drawable = 2;   // GLXBadDrawable, counted from it

int on_x_error(Display *d, XErrorEvent *e)
{
    if (e->error_code == BadWindow || e->error_code == BadDrawable ||
        (glx_errors && e->error_code == glx_errors + glx_bad_drawable))
        lost("lost its window on the display ", d);
    return library_x_errors ? library_x_errors(d, e) : 0;
}

}  // namespace

void display_loss_watch_connection() { XSetIOErrorHandler(on_x_io_error); }

void display_loss_watch_window()
{
    int opcode, event;
    Display *d = glXGetCurrentDisplay();
    if (!d || !XQueryExtension(d, "GLX", &opcode, &event, &glx_errors)) glx_errors = 0;
    library_x_errors = XSetErrorHandler(on_x_error);
}
