// Prints the translators' template: kelmo_pot > translations/kelmo_isp.pot
#include "tests/support/CatalogTemplate.h"

#include <iostream>

int main()
{
    std::cout << CatalogTemplate();
    return 0;
}
