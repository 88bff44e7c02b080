#pragma once
// What every platform's serial link keeps beside its port handle.
#include <cstddef>
#include <cstdint>

namespace linkstate {

extern int lastOpenError;  // errno terms on every platform

// Hands the bytes to the trace tap, if there is one.
void Tap(bool sent, const std::uint8_t* data, std::size_t n);

}  // namespace linkstate
