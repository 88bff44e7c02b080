/*
 * Turns a broker URL, a credentials file and a CA path into checked settings, then puts them on a
 * mosquitto client. Take parses the URL first, since the CA rule and the TLS trial depend on its
 * scheme, then reads the credentials and tries the CA on a throwaway client. Apply works from the
 * fields Take stored, so it comes after a successful Take. Failures return false with a sentence
 * in error, and fields set before the failure keep their new values.
 */
#include "feed/MqttEndpoint.h"

#include <mosquitto.h>

#include <fstream>
#include <mutex>

namespace {

bool ParseUrl(const std::string& url, std::string& host, int& port, bool& tls, std::string& error)
{
    const auto bad = [&](const std::string& why) {
        error = "--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]" + why;
        return false;
    };
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        tls = false;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        tls = true;
        rest = url.substr(8);
    } else {
        return bad(", not '" + url + "'");
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.find('@') != std::string::npos)
        return bad(": the user and password go in --mqtt-auth FILE, never on the command line");
    if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos)
        return bad(", with no path");
    port = tls ? 8883 : 1883;
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            return bad(", not '" + url + "'");
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return bad(", not '" + url + "'");
            portText = rest.substr(close + 2);
        }
    } else {
        // Splits at the first colon, so an IPv6 address needs the brackets: a bare ::1 leaves an
        // empty host and is refused below.
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos)
            portText = rest.substr(colon + 1);
    }
    if (host.empty())
        return bad(": the broker's host is missing");
    if (!portText.empty()) {
        // At most five digits reach std::stoi, so it cannot overflow and throw; 99999 converts and
        // then fails the range check.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            return bad(": '" + portText + "' is no port");
        port = std::stoi(portText);
        if (port < 1 || port > 65535)
            return bad(": '" + portText + "' is no port");
    }
    return true;
}

bool ReadAuth(const std::string& path, std::string& user, std::string& password, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the MQTT credentials file " + path;
        return false;
    }
    std::getline(in, user);
    std::getline(in, password);
    // getline removes only the newline; the carriage return of a CRLF file stays and would
    // otherwise become part of the login.
    for (std::string* s : {&user, &password})
        while (!s->empty() && (s->back() == '\r' || s->back() == '\n'))
            s->pop_back();
    // A missing password line is accepted; an empty user is not, because Apply takes an empty user
    // to mean no login.
    if (user.empty()) {
        error = "the MQTT credentials file " + path + " must hold the user name on its first line and the password on its second";
        return false;
    }
    return true;
}

}  // namespace

std::string RefusedWhy(int rc, bool withCredentials)
{
    // Brokers answer a wrong password with either code: 4 or "not authorised".
    if ((rc == 4 || rc == 5) && !withCredentials)
        return "the broker wants a user name and password: give them with --mqtt-auth FILE";
    switch (rc) {
    case 1: return "the broker does not speak MQTT 3.1.1";
    case 2: return "the broker refused our client id";
    case 3: return "the broker is unavailable";
    case 4: return "the broker refused the user name or password in --mqtt-auth";
    case 5: return "the broker refused the user name or password in --mqtt-auth, or its access list does not let them in";
    default: return "the broker refused the connection (code " + std::to_string(rc) + ")";
    }
}

bool MqttEndpoint::Take(const std::string& url, const std::string& authFile, const std::string& ca, std::string& error)
{
    if (!ParseUrl(url, host, port, tls, error))
        return false;
    caFile = ca;
    if (!caFile.empty() && !tls) {
        error = "--mqtt-ca goes with an mqtts:// broker";
        return false;
    }
    if (!authFile.empty() && !ReadAuth(authFile, user, password, error))
        return false;
    if (tls) {
        // Refused now rather than at every try: a CA file we cannot read, a build without TLS.
        MqttLibrary();
        mosquitto* probe = mosquitto_new(nullptr, true, nullptr);
        const int rc = probe ? mosquitto_tls_set(probe, caFile.empty() ? nullptr : caFile.c_str(), nullptr, nullptr, nullptr, nullptr)
                             : MOSQ_ERR_NOMEM;
        if (probe)
            mosquitto_destroy(probe);
        if (rc == MOSQ_ERR_NOT_SUPPORTED) {
            error = "this build of kelmo_flash has no TLS for MQTT: use mqtt:// on a trusted network";
            return false;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            error = caFile.empty() ? "mqtts:// needs the broker's CA: --mqtt-ca FILE" : "cannot use the CA file " + caFile;
            return false;
        }
    }
    return true;
}

void MqttEndpoint::Apply(mosquitto* client) const
{
    // RefusedWhy's codes 1 to 5 are those of MQTT 3.1.1, so the client is held to that version.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!user.empty())
        mosquitto_username_pw_set(client, user.c_str(), password.c_str());
    if (tls) {
        mosquitto_tls_set(client, caFile.empty() ? nullptr : caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        // The 1 makes the TLS handshake fail unless the broker's certificate verifies against the
        // CA.
        mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
    }
}

void MqttLibrary()
{
    // Threads that arrive during the first call wait in call_once until the library is ready.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}
