# Writes a C++ source that defines a function returning the bytes of a file.
# cmake -DIN=file -DOUT=source.cpp -DHEADER=header -DFUNCTION=qualified::name -P embed-bytes.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} by cmake/embed-bytes.cmake.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace {\nconstexpr unsigned char kBytes[] = {\n${bytes}\n};\n}  // namespace\n\n"
  "std::string_view ${FUNCTION}() {\n"
  "    return {reinterpret_cast<const char*>(kBytes), sizeof kBytes};\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
