/* stb_image's PNM reader, compiled into the benchmark from Debian's header
 * so that both targets run the same peer code. */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNM
#define STBI_NO_STDIO
#include <stb/stb_image.h>
