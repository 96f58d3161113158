// Preloaded into the program by the endings tests: a null write as the
// mode set starts, with the display alive, as a fault of the program's own
// there would be.

extern "C" int set_gfx_mode(int, int, int, int, int)
{
    *static_cast<volatile int *>(nullptr) = 1;
    return -1;
}
