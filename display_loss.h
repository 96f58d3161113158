// Losing the display ends the program at once, with one line on standard
// error and status 1: its X server going away, its connection killed, or
// its window destroyed under it. The library's shutdown would wait for
// ever on locks held by the thread that found out, so this ending skips it.
#ifndef DISPLAY_LOSS_H
#define DISPLAY_LOSS_H

// Before the library opens the display: the connection's loss.
void display_loss_watch_connection();

// Once the OpenGL display is open: errors on the drawable the frames go
// to. Every other error goes on to the add-on's handler.
void display_loss_watch_window();

#endif
