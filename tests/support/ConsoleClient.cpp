#include "tests/support/ConsoleClient.h"

#include "tests/support/HttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using Json = nlohmann::json;

Json ConsoleStateOf(int port, const std::string& headers)
{
    const HttpReply reply = Request("127.0.0.1", port, "GET", "/api/state", headers);
    // A body that is not JSON gives a discarded value instead of an exception, so callers test
    // is_object().
    return reply.status == 200 ? Json::parse(reply.body, nullptr, false) : Json();
}

// The pointer leads into state and lives no longer than it; an object state must hold "slots".
const Json* SlotOf(const Json& state, const std::string& label)
{
    if (state.is_object())
        for (const Json& slot : state["slots"])
            if (slot["label"] == label)
                return &slot;
    return nullptr;
}

std::string SlotStateOf(const Json& state, const std::string& label)
{
    const Json* slot = SlotOf(state, label);
    return slot ? (*slot)["state"].get<std::string>() : std::string();
}

Json WaitForState(int port, const std::function<bool(const Json&)>& done)
{
    Json state;
    for (int i = 0; i < 600; ++i) {
        state = ConsoleStateOf(port);
        if (state.is_object() && done(state))
            return state;
        // 600 rounds of 100 ms make the minute, request time aside.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the state never came to be; last: " << state.dump();
    return state;
}

int PostTo(int port, const std::string& path, const std::string& headers)
{
    return Request("127.0.0.1", port, "POST", path, headers).status;
}
