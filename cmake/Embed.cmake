# Builds files into the program: writes OUT, a C++ source holding the bytes of each file of IN
# (separated by |) with the path it is served at and its media type, as the table NAME
# (default kConsoleAssets).
if(NOT NAME)
  set(NAME kConsoleAssets)
endif()
string(REPLACE "|" ";" IN "${IN}")
set(data "")
set(table "")
set(i 0)
foreach(file IN LISTS IN)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(name ${file} NAME)
  get_filename_component(ext ${file} LAST_EXT)
  set(path "/${name}")
  if(ext STREQUAL ".html")
    set(path "/")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "no media type for ${file}")
  endif()
  string(APPEND data "const unsigned char asset${i}[] = {${bytes}};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", asset${i}, sizeof asset${i}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.new "// Made by cmake/Embed.cmake from a page's files: edit those.
#include \"console/ConsoleAssets.h\"

namespace {
${data}
const ConsoleAsset table[] = {
${table}};
}  // namespace

extern const ConsoleAssetTable ${NAME};
const ConsoleAssetTable ${NAME} = {table, ${i}};
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
