# Generates a C++ source that holds files as byte arrays.
# Called with -DOUTPUT=<file.cc> -DROOT=<dir> -DPREFIX=<name prefix> -DFILES=<a;b;c>
# (FILES relative to ROOT). Each resource is named PREFIX + relative path.
set(body "")
set(table "")
set(index 0)
foreach(rel ${FILES})
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kData${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${PREFIX}${rel}\", kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${ROOT}; do not edit.\n#include \"web/web_resources.h\"\n\nnamespace quelo {\nnamespace {\n${body}\nconst EmbeddedFile kFiles[] = {\n${table}    {nullptr, nullptr, 0}};\n}  // namespace\n\nstd::span<const EmbeddedFile> WebResources() { return {kFiles, ${index}}; }\n\n}  // namespace quelo\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
