/*
 * Holds the link state that all CSerialLink objects share and hands transferred bytes to the tap,
 * if one is set.
 */
#include "link/LinkState.h"
#include "link/SerialLink.h"

#include <atomic>

namespace linkstate {

int lastOpenError = 0;
std::atomic<ILinkTap*> tap{nullptr};

void Tap(bool sent, const std::uint8_t* data, std::size_t n)
{
    // Loaded once, so a concurrent SetTap(nullptr) cannot clear the pointer between test and call.
    if (ILinkTap* t = tap.load(std::memory_order_acquire); t && n > 0)
        sent ? t->OnSent(data, n) : t->OnReceived(data, n);
}

}  // namespace linkstate

CSerialLink::CSerialLink() : m_nReadTimeoutMs(1000) {}

void CSerialLink::SetTap(ILinkTap* tap) { linkstate::tap.store(tap, std::memory_order_release); }
int CSerialLink::LastOpenError() { return linkstate::lastOpenError; }
