#pragma once
// A station's console asked over HTTP, as the tests of its pages and controls need it.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

// The state as the interface gives it; null when it gave none.
nlohmann::json ConsoleStateOf(int port, const std::string& headers = "");
const nlohmann::json* SlotOf(const nlohmann::json& state, const std::string& label);
std::string SlotStateOf(const nlohmann::json& state, const std::string& label);
// Asks for the state until it satisfies done, for up to a minute (a failure says the last one).
nlohmann::json WaitForState(int port, const std::function<bool(const nlohmann::json&)>& done);
int PostTo(int port, const std::string& path, const std::string& headers = "");
