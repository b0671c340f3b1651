// stb_image's implementation, compiled with the third-party code (without our warnings).
// PNG is the only format the program decodes.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include "stb_image.h"
