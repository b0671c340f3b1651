# Writes a C++ source that holds one file's bytes as a std::span<const unsigned char>.
# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# One "0x.." per byte, 32 to a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT} by embed.cmake; do not edit.\n"
  "#include \"ui/embedded.hpp\"\n\n"
  "namespace zorvik::config::ui {\nnamespace {\n"
  "alignas(16) const unsigned char BYTES[${size}] = {\n${bytes}\n};\n}  // namespace\n\n"
  "const std::span<const unsigned char> ${SYMBOL}{BYTES, ${size}};\n\n"
  "}  // namespace zorvik::config::ui\n")
