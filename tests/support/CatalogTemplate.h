#pragma once
// The translators' template (translations/kelmo_isp.pot) as the program's English texts make it.
#include <string>
#include <string_view>

// s as a .po string: quoted, escaped, split after each line break.
std::string PoString(std::string_view keyword, std::string_view s);
std::string CatalogTemplate();
