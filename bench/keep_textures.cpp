// Linked into the unchecked refresh only: no texture is ever deleted, so
// every one made stays, as when nothing but the library's calls are made.
#include <GL/gl.h>

extern "C" void glDeleteTextures(GLsizei, const GLuint *) {}
