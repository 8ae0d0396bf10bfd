# cmake -DINPUT=<table> -DOUTPUT=<source.cpp> -P EmbedLangTable.cmake
# Writes the table's bytes as the arrays that core/Lang.cpp parses.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
  "// Generated from assets/lang/en.lang by EmbedLangTable.cmake; do not edit.\n"
  "#include <cstddef>\n\n"
  "extern const unsigned char BuiltinLangData[] = {\n${bytes}0x00};\n"
  "extern const std::size_t BuiltinLangSize = ${size};\n")
