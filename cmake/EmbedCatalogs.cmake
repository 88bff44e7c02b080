# Builds the translation catalogs into the programs: writes OUT, a C++ source holding the text of
# each .po file of IN (separated by |) under its language's name (the file's name).
string(REPLACE "|" ";" IN "${IN}")
set(data "")
set(table "")
set(i 0)
foreach(file IN LISTS IN)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(lang ${file} NAME_WE)
  string(APPEND data "const unsigned char catalog${i}[] = {${bytes}};\n")
  string(APPEND table "    {\"${lang}\", {reinterpret_cast<const char*>(catalog${i}), sizeof catalog${i}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.new "// Made by cmake/EmbedCatalogs.cmake from translations/*.po: edit those.
#include \"res/Language.h\"

namespace {
${data}
}  // namespace

namespace lang {
extern const BuiltInCatalog kBuiltInCatalogs[];
extern const int kBuiltInCatalogCount;
const BuiltInCatalog kBuiltInCatalogs[] = {
${table}};
const int kBuiltInCatalogCount = ${i};
}  // namespace lang
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
