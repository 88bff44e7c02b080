#pragma once
// How a port is closed on every platform. What was written last (the finish command) must
// reach the scanner: output is drained, never thrown away, and only unread input is dropped.
#include <cstdint>

// Port provides:
//   long QueuedOutput()   bytes the driver still holds; < 0 when it cannot tell (device gone)
//   void WaitSent()       until the driver says its output has left; called only once the
//                         queue is empty, so it cannot hang on a device that stopped reading
//   void DiscardOutput()  only for output that can no longer leave (the device is gone, or has
//                         not read for the whole limit): the kernel's own close would sit on it
//   void DropInput(), void Release()
//   std::uint32_t Now()   milliseconds; void Nap()
// Returns whether the output was seen to leave within limitMs.
template <class Port>
bool CloseDraining(Port& port, std::uint32_t limitMs)
{
    const std::uint32_t start = port.Now();
    long queued = port.QueuedOutput();
    while (queued > 0 && port.Now() - start < limitMs) {
        port.Nap();
        queued = port.QueuedOutput();
    }
    const bool drained = queued == 0;
    if (drained)
        port.WaitSent();
    else
        port.DiscardOutput();
    port.DropInput();
    port.Release();
    return drained;
}
