// Preloaded into the program by the tests: the keyboard cannot be installed,
// and the failure leaves allegro_error as it found it, as a driver that
// fails without a word does.
extern "C" int install_keyboard()
{
    return -1;
}
