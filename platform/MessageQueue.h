#pragma once
// The message queue of a window's thread, for backends that have none of their own:
// Send runs a call on the owner thread and waits for it, Post queues it and returns.
#include "platform/WinTypes.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CMessageQueue {
public:
    CMessageQueue() : m_owner(std::this_thread::get_id()) {}

    bool OnOwnerThread() const { return std::this_thread::get_id() == m_owner; }

    void Send(const std::function<void()>& call);
    void Post(std::function<void()> call);
    // Runs one queued call, waiting up to waitMs for one to arrive. True when one ran.
    bool DispatchOne(DWORD waitMs);

private:
    struct Item {
        std::function<void()> call;
        bool* done;  // null for posted calls
    };
    std::thread::id m_owner;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::condition_variable m_completed;
    std::deque<Item> m_items;
};
