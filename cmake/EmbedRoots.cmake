# Turns a PEM bundle into a C++ source that holds it as one string constant.
file(READ "${INPUT}" pem HEX)
string(LENGTH "${pem}" hex_len)
math(EXPR byte_len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${pem}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\nnamespace hushpost::detail {\nextern const unsigned char EMBEDDED_ROOTS[] = {${bytes}0x00};\nextern const std::size_t EMBEDDED_ROOTS_LEN = ${byte_len};\n}  // namespace hushpost::detail\n")
