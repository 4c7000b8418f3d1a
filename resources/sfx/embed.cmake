# Writes a C++ source holding a file's bytes (cmake -DINPUT=... -DOUTPUT=... -P embed.cmake).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){20})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
"// Generated from unz_stub.exe by resources/sfx/embed.cmake; do not edit.\n"
"#include \"resources/sfx/unz_stub.h\"\n\n"
"namespace {\n"
"const BYTE kStub[${size}] = {\n    ${bytes}\n};\n"
"} // namespace\n\n"
"namespace resources::sfx {\n"
"const BYTE* unzStubData() { return kStub; }\n"
"std::size_t unzStubSize() { return sizeof kStub; }\n"
"} // namespace resources::sfx\n")
# Touch the output only when the bytes changed, so that dependants do not rebuild.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
