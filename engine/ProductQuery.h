#pragma once
// What the scanner says it is, asked without an image and without writing anything.
#include <string>

class CUpgradeDlg;

struct ProductAnswer {
    std::string product;  // 8 hex digits
    unsigned exponent = 0;
    std::string by;  // "query" or "check"
};

// The scanner on the dialog's open link, asked what it is: the query, else the product check.
// Reads only; false when nothing answered (or a stop of the query was asked for).
bool AskProduct(CUpgradeDlg& dlg, ProductAnswer& answer);
