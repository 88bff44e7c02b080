/*
 * Passes calls from other threads to the thread that runs DispatchOne, in the order they were
 * queued. Each call runs with the mutex released, so it may itself use the queue.
 */
#include "platform/MessageQueue.h"

#include <chrono>

void CMessageQueue::Send(const std::function<void()>& call)
{
    // Queued from here, the call would wait for the very thread that has to dispatch it.
    if (OnOwnerThread()) {
        call();
        return;
    }
    bool done = false;
    std::unique_lock lock(m_mutex);
    m_items.push_back({call, &done});
    m_arrived.notify_all();
    m_completed.wait(lock, [&] { return done; });
}

void CMessageQueue::Post(std::function<void()> call)
{
    std::lock_guard lock(m_mutex);
    m_items.push_back({std::move(call), nullptr});
    m_arrived.notify_all();
}

bool CMessageQueue::DispatchOne(DWORD waitMs)
{
    Item item;
    {
        std::unique_lock lock(m_mutex);
        if (m_items.empty() && waitMs > 0)
            m_arrived.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !m_items.empty(); });
        if (m_items.empty())
            return false;
        item = std::move(m_items.front());
        m_items.pop_front();
    }
    item.call();
    if (item.done) {
        // done lives on the sender's stack, and the sender can return once it sees it true, so it
        // is not touched after the lock is released.
        std::lock_guard lock(m_mutex);
        *item.done = true;
        m_completed.notify_all();
    }
    return true;
}
