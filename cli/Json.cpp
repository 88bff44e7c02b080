#include "cli/Json.h"

#include <cmath>

JsonObject& JsonObject::Add(std::string_view key, double value)
{
    // More digits than a millisecond would only be noise.
    return Set(key, std::round(value * 1000) / 1000);
}
