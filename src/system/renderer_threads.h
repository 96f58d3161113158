// Mesa's software renderer (llvmpipe) starts a rasterizer thread for each
// processor, and as many again for compute work, when the first OpenGL
// context is made. A rasterizer thread it fails to start is still waited
// for at every frame, for ever: under a process limit (RLIMIT_NPROC, which
// counts every thread of the user's) the program would draw nothing and
// never see Escape. Its documented knob is LP_NUM_THREADS (0: it renders
// on the calling thread), read when the renderer starts.
#ifndef RENDERER_THREADS_H
#define RENDERER_THREADS_H

// Before the library and OpenGL start, and before any other thread: where
// the process is held to a process limit that leaves too few for the
// renderer's threads besides the program's own and its readers', sets
// LP_NUM_THREADS to as many as fit, down to 0. A value the user set is
// left as it is, and so is everything where no limit holds.
void renderer_threads_fit();

#endif
